#include "bridge/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "base/crypto.h"
#include "bridge/filenames.h"
#include "bridge/filesys.h"
#include "core/app.h"
#include "core/handlers.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_mac.h"
#include "tests/support/raw_http.h"
#include "tests/support/test_release.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::fakeMac;
using test::runningAgent;

const long long t0 = 1'700'000'000;

class filesHandlers final : public bridgeServiceNotBuilt {
 public:
  explicit filesHandlers(std::shared_ptr<fileBridge> f) : f_(std::move(f)) {}
  httpResponse hFile(App& app, httpRequest& req, httpExchange& ex) override { return f_->hFile(app, req, ex); }

 private:
  std::shared_ptr<fileBridge> f_;
};

// How one /v1/file request is made.
struct sendOpts {
  std::optional<long long> ts{};
  std::string nonce = randHex(16);
  bool unzip = false;
  std::optional<std::string> sig{};
};

// A PC agent paired with a fake Mac, receiving into a folder of its own.
class FileReceive : public ::testing::Test {
 protected:
  FileReceive() {
    clock.setUnixNanos(t0 * 1'000'000'000LL);
    fs::create_directories(home);
    peerServices h;
    h.bridge = std::make_shared<filesHandlers>(files);
    pc = std::make_unique<runningAgent>(clock, &mac, h);
  }
  ~FileReceive() override {
    pc.reset();
    fs::remove_all(home);
  }

  // POST /v1/file as the Mac signs it.
  httpClientResponse send(const std::string& name, const std::string& body, sendOpts o = sendOpts()) {
    std::string ts = std::to_string(o.ts.value_or(t0));
    std::string sig = o.sig.value_or(mac.sign("file|" + ts + "|" + o.nonce + "|" + name));
    std::vector<std::pair<std::string, std::string>> hs{{"X-TQ-Nonce", o.nonce}, {"X-TQ-Name", encodeFileName(name)}};
    if (o.unzip) hs.emplace_back("X-TQ-Unzip", "1");
    auto r = mac.send(pc->port(), fakeMac::make("POST", "/v1/file", body, ts, sig, hs));
    EXPECT_TRUE(r) << r.error().msg;
    return r ? *r : httpClientResponse{};
  }
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    if (!fs::exists(dir())) return out;
    for (auto& e : fs::recursive_directory_iterator(dir())) {
      std::string rel = e.path().lexically_relative(dir()).generic_string();
      // Wine keeps the zone mark, a stream on Windows, as a file beside it.
      if (rel.ends_with(":Zone.Identifier")) continue;
      out.push_back(rel + (e.is_directory() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir() const { return home / "Downloads" / "Kelvara"; }

  fakeClock clock;
  fakeMac mac{fakeMac::with(clock)};
  fs::path home = fs::temp_directory_path() / ("kv-files-" + randHex(6));
  // The receive folder's volume: 100 GiB, of which `spare` is free beyond
  // what the folder holds now (so what is written there uses it up).
  static constexpr uint64_t volume = 100ull << 30;
  std::atomic<uint64_t> spare{uint64_t(1) << 40};
  std::atomic<int> spaceAsked{0};
  std::atomic<int> asksBeforeFull{-1};  // then no spare space at all; -1: never
  result<volumeSpace> space() {
    spaceAsked++;
    if (asksBeforeFull >= 0 && asksBeforeFull-- == 0) spare = 0;
    uint64_t held = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir(), ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file()) held += it->file_size();
    uint64_t room = spare.load();
    return volumeSpace{volume, freeReserve(volume) + (room > held ? room - held : 0)};
  }
  // Requests go to the fake Mac; the volume is the one above.
  class system final : public fileBridgeSystem {
   public:
    explicit system(FileReceive& t) : t_(t) {}
    result<httpClientResponse> send(const httpClientRequest& req) override { return httpDo(req); }
    result<volumeSpace> space(const fs::path&) override { return t_.space(); }
    result<void> reveal(const fs::path&, const fs::path*) override { return fail("not shown in a test"); }

   private:
    FileReceive& t_;
  };
  std::shared_ptr<fileBridge> files = std::make_shared<fileBridge>(fileBridge::options{
      .clock = clock, .receiveDir = dir(), .system = std::make_shared<system>(*this), .unzipLimit = 0});
  std::unique_ptr<runningAgent> pc;
};

TEST_F(FileReceive, NamesAreMadeSafeAndNeverReplaceAFile) {
  struct {
    std::string sent, stored;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"report.pdf", "report (2).pdf"},
      {"report.pdf", "report (3).pdf"},
      {"archive.tar.gz", "archive.tar.gz"},
      {"archive.tar.gz", "archive.tar (2).gz"},
      {"README", "README"},
      {"README", "README (2)"},
      {".profile", ".profile"},
      {".profile", " (2).profile"},
      {"../../x/evil.bat", "evil.bat"},
      {"a<b>?.txt", "a_b__.txt"},
      {"trailing. . ", "trailing"},
      // Format characters would show it as "invoiceexe.pdf".
      {"invoice\u202Efdp.exe", "invoice_fdp.exe"},
      {"\u2066a\u200Bb\uFEFF.txt", "_a_b_.txt"},
      {"Grüße aus Köln.txt", "Grüße aus Köln.txt"},
  };
  for (auto& c : cases) {
    auto r = send(c.sent, "body of " + c.sent);
    ASSERT_EQ(r.status, 200) << c.sent << ": " << r.body;
    EXPECT_EQ(parseJSON(r.body)->value("name", ""), c.stored);
    std::ifstream in(dir() / utf8Path(c.stored), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "body of " + c.sent);
  }
  for (const std::string& bad :
       {std::string(241, 'n'), std::string("CON"), std::string("nul.txt"), std::string("..")}) {
    auto r = send(bad, "x");
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "bad name\n");
  }
  auto list = files->receivedFiles();
  ASSERT_EQ(list.size(), std::size(cases));
  EXPECT_EQ(list[0].Name, "Grüße aus Köln.txt");
  EXPECT_EQ(list[0].From, mac.asPeer().name);
  EXPECT_EQ(list[0].At, t0);
}

TEST_F(FileReceive, TimeWindowNonceAndSignature) {
  struct {
    std::string what;
    sendOpts o;
    int status;
  } cases[] = {
      {"300 s old", {.ts = t0 - 300}, 200},
      {"300 s ahead", {.ts = t0 + 300}, 200},
      {"301 s old", {.ts = t0 - 301}, 401},
      {"301 s ahead", {.ts = t0 + 301}, 401},
      {"15-character nonce", {.nonce = std::string(15, 'n')}, 401},
      {"16-character nonce", {.nonce = std::string(16, 'n')}, 200},
      {"the same nonce again", {.nonce = std::string(16, 'n')}, 401},
      {"a wrong signature", {.sig = std::string(64, '0')}, 401},
  };
  for (auto& c : cases) {
    auto r = send("f.txt", "x", c.o);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 401) {
      EXPECT_EQ(r.body, "unauthorized\n");
    }
  }
  // A nonce is spent even by a request refused for its name.
  sendOpts once{.nonce = randHex(16)};
  EXPECT_EQ(send("CON", "x", once).status, 400);
  EXPECT_EQ(send("fine.txt", "x", once).status, 401);
}

TEST_F(FileReceive, ABodyShorterThanItsLengthLeavesNothingBehind) {
  std::string ts = std::to_string(t0), nonce = randHex(16), name = "cut.bin";
  std::string head = "POST /v1/file HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nX-TQ-TS: " + ts +
                     "\r\nX-TQ-Nonce: " + nonce + "\r\nX-TQ-Name: " + name +
                     "\r\nX-TQ-Sig: " + mac.sign("file|" + ts + "|" + nonce + "|" + name) + "\r\n\r\n";
  // The client goes away after 10 bytes; the part file goes with it.
  testing::rawExchange(pc->port(), head + "0123456789", std::chrono::milliseconds(200));
  // The agent answers the next transfer after it has cleaned up the first.
  ASSERT_EQ(send("after.txt", "x").status, 200);
  test::eventually([&] { return stored() == std::vector<std::string>{"after.txt"}; });
  EXPECT_EQ(stored(), std::vector<std::string>{"after.txt"});
}

// Part files no transfer holds were left by transfers cut off (a kill):
// they go at start and never take a name.
TEST_F(FileReceive, LeftPartFilesGoAtStartAndNeverTakeAName) {
  fs::create_directories(dir());
  const fs::path outside = home / "outside.txt";
  for (const fs::path& p : {dir() / "left.bin.tesmora-part", dir() / "kept.txt", outside}) {
    std::ofstream(p) << "x";
  }
  std::error_code ec;
  fs::create_symlink(outside, dir() / "link.tesmora-part", ec);  // where the system allows links
  files->removeLeftParts();
  EXPECT_EQ(stored(), std::vector<std::string>{"kept.txt"});
  EXPECT_TRUE(fs::exists(outside)) << "never through a link";

  // One left while this run goes on, by a transfer of an earlier run.
  std::ofstream(dir() / "again.bin.tesmora-part") << "cut";
  auto r = send("again.bin", "whole");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parseJSON(r.body)->value("name", ""), "again.bin");
  EXPECT_EQ(stored(), (std::vector<std::string>{"again.bin", "kept.txt"}));
}

TEST_F(FileReceive, AnArchiveWithoutEntriesBecomesAnEmptyFolder) {
  // What python's zipfile writes for an archive with nothing in it: the end
  // record alone.
  const std::string empty = std::string("PK\x05\x06") + std::string(18, '\0');
  sendOpts unzip;
  unzip.unzip = true;
  auto r = send("Nothing.zip", empty, unzip);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parseJSON(r.body)->value("name", ""), "Nothing");
  EXPECT_EQ(stored(), std::vector<std::string>{"Nothing/"});
  ASSERT_EQ(files->receivedFiles().size(), 1u);
  EXPECT_EQ(files->receivedFiles()[0].Name, "Nothing");
  EXPECT_EQ(files->receivedFiles()[0].Size, 22);
}

TEST_F(FileReceive, TheVolumeKeepsItsReserveAndNothingIsLeftBehind) {
  // Declared past the reserve: refused before a byte is read.
  spare = 1000;
  auto r = send("big.bin", std::string(1001, 'x'));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, std::string(diskFullText) + "\n");
  EXPECT_EQ(stored(), std::vector<std::string>{});
  // Within it, it is stored.
  EXPECT_EQ(send("fits.bin", std::string(1000, 'x')).status, 200);
  // A body whose length fits, while something else fills the volume as it
  // comes, is cut off and its part file removed.
  spare = 20ull << 20;
  asksBeforeFull = 1;
  int asked = spaceAsked;
  const std::string ts = std::to_string(t0), nonce = randHex(16);
  // The agent may stop reading before the client has sent it all.
  auto cut = mac.send(pc->port(), fakeMac::make("POST", "/v1/file", std::string(10u << 20, 'y'), ts,
                                                mac.sign("file|" + ts + "|" + nonce + "|grows.bin"),
                                                {{"X-TQ-Nonce", nonce}, {"X-TQ-Name", "grows.bin"}}));
  EXPECT_TRUE(!cut || cut->status == 500);
  EXPECT_GT(spaceAsked - asked, 1);  // checked again while writing
  test::eventually([&] { return stored() == std::vector<std::string>{"fits.bin"}; });
  EXPECT_EQ(stored(), std::vector<std::string>{"fits.bin"});
}

TEST_F(FileReceive, AnArchiveThatWouldCrossTheReserveStaysPacked) {
  const std::string zip = test::makeZip({{"Top/a.bin", std::string(600 << 10, 'a')}});
  sendOpts unzip;
  unzip.unzip = true;
  // Room for the archive, but not for the archive and what it unpacks to.
  spare = zip.size() + (300 << 10);
  auto r = send("Pack.zip", zip, unzip);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parseJSON(r.body)->value("name", ""), "Pack.zip");
  EXPECT_EQ(stored(), std::vector<std::string>{"Pack.zip"});
  // With room for both it unpacks.
  spare = 2 * zip.size() + (700 << 10);
  unzip.nonce = randHex(16);
  ASSERT_EQ(send("Pack.zip", zip, unzip).status, 200);
  EXPECT_EQ(stored(), (std::vector<std::string>{"Pack (2)/", "Pack (2)/a.bin", "Pack.zip"}));
}

// Handed no system, the file part shows nothing: no file manager opens.
TEST(FileBridgeNotBuilt, NothingIsShown) {
  fs::path dir = fs::temp_directory_path() / ("kv-files-" + randHex(6));
  fileBridge b(fileBridge::options{.clock = systemClock(), .receiveDir = dir});
  auto r = b.revealReceived("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "showing files isn’t available on this system");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kv
