#include "bridge/drop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "base/crypto.h"
#include "bridge/draginject.h"
#include "bridge/filenames.h"
#include "bridge/filesys.h"
#include "bridge/service.h"
#include "core/app.h"
#include "tests/bridge/drag_fakes.h"
#include "tests/core/app_rig.h"
#include "tests/support/fake_mac.h"
#include "tests/support/instant_clock.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::fakeMac;
using test::runningAgent;

const long long dropT0 = 1'700'000'000;

TEST(DropNames, BatchIds) {
  struct {
    std::string id;
    bool ok;
  } cases[] = {
      {"a", true},
      {"B4-c9-0", true},
      {std::string(40, 'x'), true},
      {std::string(41, 'x'), false},
      {"", false},
      {"a_b", false},
      {"a.b", false},
      {"a/b", false},
      {"Äb", false},
      {"a b", false},
  };
  for (auto& c : cases) EXPECT_EQ(validBatch(c.id), c.ok) << c.id;
}

TEST(DropNames, CleanRel) {
  struct {
    std::string name;
    std::optional<std::string> clean;
  } cases[] = {
      {"a.txt", "a.txt"},
      {"./a//b", "a\\b"},
      {"a\\b", "a\\b"},
      {"/Folder/inner.txt/", "Folder\\inner.txt"},
      {"Grüße/ä.txt", "Grüße\\ä.txt"},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
      {"a:b", std::nullopt},
      {"dir/x:y/z", std::nullopt},
      {"a*b", std::nullopt},
      {"q?", std::nullopt},
      {"a\"b", std::nullopt},
      {"<a>", std::nullopt},
      {"a|b", std::nullopt},
      {"CON", std::nullopt},
      {"dir/nul.txt", std::nullopt},
      {"dots.", std::nullopt},
      {"", std::nullopt},
      {"./", std::nullopt},
      {std::string("a\x01", 2), std::nullopt},
      {"dir\u202E/x\u200B.txt", "dir_\\x_.txt"},
  };
  for (auto& c : cases) EXPECT_EQ(cleanRel(c.name), c.clean) << c.name;
}

TEST(DropNames, PointRelativeToTheFrameStaysOnIt) {
  winRect f{100, 200, 900, 800};
  struct {
    int32_t x, y, sx, sy;
  } cases[] = {
      {0, 0, 100, 200},     {-5, 100000, 100, 799},           {799, 599, 899, 799},
      {800, 600, 899, 799}, {INT32_MAX, INT32_MIN, 899, 200}, {40, 50, 140, 250},
  };
  for (auto& c : cases) {
    auto [x, y] = dropPointIn(f, c.x, c.y);
    EXPECT_EQ(x, c.sx) << c.x << "," << c.y;
    EXPECT_EQ(y, c.sy) << c.x << "," << c.y;
  }
}

// The injector's calls, each with its time since the start.
class recordedInput final : public dragInput {
 public:
  explicit recordedInput(testing::instantClock& c) : c_(c), start_(c.now()) {}
  void setCursorPos(int32_t x, int32_t y) override { note("cursor " + std::to_string(x) + "," + std::to_string(y)); }
  void mouse(uint32_t flags) override {
    note(flags == mouseFlag::leftDown ? "down" : flags == mouseFlag::leftUp ? "up" : "move");
  }
  void escape(bool up) override { note(up ? "esc up" : "esc down"); }
  std::vector<std::string> calls;

 private:
  void note(const std::string& what) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c_.now() - start_).count();
    calls.push_back(std::to_string(ms) + " " + what);
  }
  testing::instantClock& c_;
  steadyTime start_;
};

TEST(DragInjector, ADragThatNeverStartsLetsTheButtonGo) {
  testing::instantClock clock;
  recordedInput in(clock);
  dragSignals s;
  injectDrag(in, s, 500, 400, clock);
  EXPECT_EQ(in.calls, (std::vector<std::string>{"0 cursor 486,400", "0 down", "300 up"}));
  EXPECT_FALSE(s.dropNow);
}

TEST(DragInjector, AnAcceptingTargetGetsTheDropAtOnce) {
  testing::instantClock clock;
  recordedInput in(clock);
  dragSignals s;
  s.started.close();
  s.accepted = true;
  // The drag ends as soon as the button is up.
  clock.onSleep = [&] {
    if (s.dropNow) s.stop.close();
  };
  injectDrag(in, s, 500, 400, clock);
  EXPECT_EQ(in.calls, (std::vector<std::string>{"0 cursor 486,400", "0 down", "12 cursor 500,400", "12 up"}));
  EXPECT_TRUE(s.dropNow);
}

TEST(DragInjector, ATargetThatNeverAcceptsIsNudgedDroppedOnAndCancelled) {
  testing::instantClock clock;
  recordedInput in(clock);
  dragSignals s;
  s.started.close();
  injectDrag(in, s, 10, 20, clock);
  // Looks every 8 ms from the cursor's arrival at 12 ms: the nudge at the
  // first look 65 ms on, the release at the first 450 ms on, and Esc a
  // second after the release.
  EXPECT_EQ(in.calls, (std::vector<std::string>{"0 cursor -4,20", "0 down", "12 cursor 10,20", "84 move", "468 up",
                                                "1468 esc down", "1468 esc up"}));
}

TEST(DragInjector, AStopWhileWaitingReleasesTheButton) {
  testing::instantClock clock;
  recordedInput in(clock);
  dragSignals s;
  s.started.close();
  int sleeps = 0;
  clock.onSleep = [&] {
    if (++sleeps == 3) s.stop.close();
  };
  injectDrag(in, s, 10, 20, clock);
  ASSERT_FALSE(in.calls.empty());
  EXPECT_EQ(in.calls.back().substr(in.calls.back().find(' ') + 1), "up");
  EXPECT_FALSE(s.dropNow);
}

// A PC agent paired with a fake Mac, staging drops in a folder of its own.
class DropUpload : public ::testing::Test {
 protected:
  DropUpload() {
    clock.setUnixNanos(dropT0 * 1'000'000'000LL);
    peerServices h;
    h.bridge = std::make_shared<bridgeHandlers>(bridgeParts{.drop = drop});
    pc = std::make_unique<runningAgent>(clock, &mac, h);
  }
  ~DropUpload() override {
    pc.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  struct upload {
    std::string batch = "b1";
    std::string name{};  // as the header carries it
    std::string body{};
    std::optional<long long> ts{};
    std::optional<std::string> sig{};
    std::string method = "POST";
  };
  httpClientResponse send(const upload& u) {
    std::string ts = std::to_string(u.ts.value_or(dropT0));
    std::string sig = u.sig.value_or(mac.sign("drop|" + ts));
    auto r = mac.send(pc->port(), fakeMac::make(u.method, "/v1/drop", u.body, ts, sig,
                                                {{"X-TQ-Batch", u.batch}, {"X-TQ-Name", u.name}}));
    EXPECT_TRUE(r) << r.error().msg;
    return r ? *r : httpClientResponse{};
  }
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::string rel = it->path().lexically_relative(root).generic_string();
      out.push_back(rel + (it->is_directory() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string read(const fs::path& rel) {
    std::ifstream in(root / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fakeClock clock;
  fakeMac mac{fakeMac::with(clock)};
  fs::path root = fs::temp_directory_path() / ("kv-drop-" + randHex(6));
  std::shared_ptr<test::fakeDragDrop> ole = std::make_shared<test::fakeDragDrop>();
  std::shared_ptr<dropBridge> drop = std::make_shared<dropBridge>(dropBridge::options{
      .clock = clock,
      .root = [this] { return root; },
      .ole = ole,
      .maxFile = 1000,
      // A roomy volume: how full the machine's own disk is must not decide
      // these cases (the reserve has its own below).
      .space = [](const fs::path&) -> result<volumeSpace> {
        return volumeSpace{100ull << 30, freeReserve(100ull << 30) + (10ull << 30)};
      }});
  std::unique_ptr<runningAgent> pc;
};

TEST_F(DropUpload, FilesLandBelowTheirBatchAndUnsafeNamesAreRefused) {
  struct {
    std::string batch, name;
    int status;
  } cases[] = {
      {"b1", "a.txt", 200},
      {"b1", encodeFileName("./dir//x.txt"), 200},
      {"b1", encodeFileName("dir\\y.txt"), 200},
      {"b1", "dir%2Fz.txt", 200},
      {"b1", encodeFileName("Grüße.txt"), 200},
      {"b1", "a%2F..%2Fb", 400},
      {"b1", encodeFileName("../escape.txt"), 400},
      {"b1", encodeFileName("..\\escape.txt"), 400},
      {"b1", encodeFileName("c:x.txt"), 400},
      {"b1", encodeFileName("dir/a:b"), 400},
      {"b1", encodeFileName("CON"), 400},
      {"b1", "bad%zzescape", 400},
      {"b1", "", 400},
      {std::string(41, 'b'), "a.txt", 400},
      {"", "a.txt", 400},
      {"a_b", "a.txt", 400},
      {"..", "a.txt", 400},
      {"%C3%84", "a.txt", 400},
  };
  for (auto& c : cases) {
    auto r = send({.batch = c.batch, .name = c.name, .body = "body " + c.name});
    EXPECT_EQ(r.status, c.status) << c.batch << " " << c.name << ": " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, "bad name\n");
    }
  }
  EXPECT_EQ(stored(), (std::vector<std::string>{"b1/", "b1/Grüße.txt", "b1/a.txt", "b1/dir/", "b1/dir/x.txt",
                                                "b1/dir/y.txt", "b1/dir/z.txt"}));
  EXPECT_EQ(read("b1/dir/z.txt"), "body dir%2Fz.txt");
  // Nothing came out of the drop folder.
  EXPECT_FALSE(fs::exists(root.parent_path() / "escape.txt"));
}

TEST_F(DropUpload, SignatureTimeAndMethod) {
  struct {
    std::string what;
    upload u;
    int status;
  } cases[] = {
      {"600 s old", {.name = "f", .ts = dropT0 - 600}, 200},
      {"600 s ahead", {.name = "f", .ts = dropT0 + 600}, 200},
      {"601 s old", {.name = "f", .ts = dropT0 - 601}, 401},
      {"601 s ahead", {.name = "f", .ts = dropT0 + 601}, 401},
      {"signed over another time",
       {.name = "f", .ts = dropT0, .sig = mac.sign("drop|" + std::to_string(dropT0 + 1))},
       401},
      {"signed without the label", {.name = "f", .sig = mac.sign(std::to_string(dropT0))}, 401},
      {"a wrong key", {.name = "f", .sig = std::string(64, '0')}, 401},
      {"GET", {.name = "f", .method = "GET"}, 401},
      {"PUT", {.name = "f", .method = "PUT"}, 401},
  };
  for (auto& c : cases) {
    auto r = send(c.u);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 401) {
      EXPECT_EQ(r.body, "unauthorized\n") << c.what;
    }
  }
}

TEST_F(DropUpload, EmptyReplacedAndTooLargeFiles) {
  auto r = send({.name = "empty", .body = ""});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(fs::exists(root / "b1" / "empty"));
  EXPECT_EQ(fs::file_size(root / "b1" / "empty"), 0u);
  // The same name again, in a later request, replaces the file's bytes, and
  // so does the Mac's retry of it under the same signature from where it
  // came (a copy from anywhere else is refused by the replay guard).
  ASSERT_EQ(send({.name = "f", .body = "first, longer"}).status, 200);
  ASSERT_EQ(send({.name = "f", .body = "second", .ts = dropT0 + 1}).status, 200);
  EXPECT_EQ(read("b1/f"), "second");
  EXPECT_EQ(send({.name = "f", .body = "retried", .ts = dropT0 + 1}).status, 200);
  EXPECT_EQ(read("b1/f"), "retried");
  // Past the cap: refused, and no part of it stays.
  r = send({.name = "big", .body = std::string(1001, 'x')});
  EXPECT_EQ(r.status, 413);
  EXPECT_FALSE(fs::exists(root / "b1" / "big"));
  EXPECT_EQ(send({.name = "fits", .body = std::string(1000, 'x')}).status, 200);
}

TEST(DropUploadUnpaired, IsUnauthorized) {
  fakeClock clock;
  clock.setUnixNanos(dropT0 * 1'000'000'000LL);
  fakeMac mac{fakeMac::with(clock)};
  auto drop = std::make_shared<dropBridge>(
      dropBridge::options{.clock = clock, .root = [] { return fs::temp_directory_path() / "kv-drop-never"; }});
  peerServices h;
  h.bridge = std::make_shared<bridgeHandlers>(bridgeParts{.drop = drop});
  runningAgent pc(clock, nullptr, h);
  std::string ts = std::to_string(dropT0);
  auto r = mac.send(pc.port(), fakeMac::make("POST", "/v1/drop", "x", ts, mac.sign("drop|" + ts),
                                             {{"X-TQ-Batch", "b"}, {"X-TQ-Name", "a"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "kv-drop-never"));
}

TEST_F(DropUpload, ADropTakesTheStagedTopLevelItemsOnly) {
  ASSERT_EQ(send({.name = "Folder%2Finner.txt", .body = "in"}).status, 200);
  ASSERT_EQ(send({.name = "top.txt", .body = "t"}).status, 200);
  drop->dropFiles(77, "b1", {"Folder", "Folder/inner.txt", "missing.txt", "top.txt", "../b1", "a:b"}, -5, 9, true);
  ASSERT_EQ(ole->drops.size(), 1u);
  auto& d = ole->drops[0];
  EXPECT_EQ(d.window, 77u);
  EXPECT_EQ(fs::path(utf8Path(d.folder)), root / "b1");
  EXPECT_EQ(d.paths, (std::vector<std::string>{pathUtf8(root / "b1" / "Folder"), pathUtf8(root / "b1" / "top.txt")}));
  EXPECT_EQ(d.x, -5);
  EXPECT_EQ(d.y, 9);
  EXPECT_TRUE(d.relative);
}

TEST_F(DropUpload, ADropOfNothingStagedOrABadBatchDoesNothing) {
  ASSERT_EQ(send({.name = "a.txt", .body = "a"}).status, 200);
  drop->dropFiles(1, "b1", {"never-sent.txt"}, 0, 0, false);
  drop->dropFiles(1, "b1", {}, 0, 0, false);
  drop->dropFiles(1, "b_1", {"a.txt"}, 0, 0, false);
  drop->dropFiles(1, "", {"a.txt"}, 0, 0, false);
  EXPECT_TRUE(ole->drops.empty());
}

TEST(DropClean, StaleBatchesGoAfterADay) {
  fs::path root = fs::temp_directory_path() / ("kv-drop-clean-" + randHex(6));
  fs::create_directories(root / "old" / "sub");
  std::ofstream(root / "old" / "sub" / "f") << "x";
  fs::create_directories(root / "new");
  std::ofstream(root / "stray") << "x";
  std::ofstream(root / "fresh") << "x";
  auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  fs::last_write_time(root / "old", now - std::chrono::hours(25), ec);
  if (ec) {
    fs::remove_all(root);
    GTEST_SKIP() << "a folder's time can't be set here: " << ec.message();
  }
  fs::last_write_time(root / "stray", now - std::chrono::hours(25));
  fs::last_write_time(root / "new", now - std::chrono::hours(23));
  cleanOldDrops(root);
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(root)) left.push_back(pathUtf8(e.path().filename()));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"fresh", "new"}));
  fs::remove_all(root);
  cleanOldDrops(root);  // a missing folder is no error
}

// ---- Straight to the handler, from the addresses a LAN has.

class bodyOnly final : public httpExchange {
 public:
  explicit bodyOnly(std::string b) : body_(std::move(b)) {}
  std::unique_ptr<netConn> takeOver() override { return nullptr; }
  result<std::string> readBody(size_t) override { return body_; }

 private:
  std::string body_;
};

class DropGuard : public ::testing::Test {
 protected:
  DropGuard() { r.clock.setUnixNanos(dropT0 * 1'000'000'000LL); }
  ~DropGuard() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // One upload signed at ts, from the address from.
  int upload(const std::string& from, long long ts, const std::string& batch, const std::string& name,
             const std::string& body) {
    httpRequest req;
    req.method = "POST";
    req.remoteIP = from;
    req.headers.set("X-TQ-TS", std::to_string(ts));
    req.headers.set("X-TQ-Sig", sign(rig::pairKey, "drop|" + std::to_string(ts)));
    req.headers.set("X-TQ-Batch", batch);
    req.headers.set("X-TQ-Name", name);
    req.headers.set("Content-Length", std::to_string(body.size()));
    bodyOnly ex(body);
    return drop.hDrop(*r.app, req, ex).status;
  }
  std::string read(const fs::path& rel) {
    std::ifstream in(root / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  rig::appRig r{rig::macPeer({"192.168.1.20"})};
  fs::path root = fs::temp_directory_path() / ("kv-dropguard-" + randHex(6));
  std::atomic<uint64_t> spare{uint64_t(1) << 40};
  dropBridge drop{dropBridge::options{.clock = r.clock,
                                      .root = [this] { return root; },
                                      .ole = std::make_shared<test::fakeDragDrop>(),
                                      .maxFile = 1000,
                                      .maxTotal = 2500,
                                      .space = [this](const fs::path&) -> result<volumeSpace> {
                                        return volumeSpace{100ull << 30, freeReserve(100ull << 30) + spare};
                                      }}};
};

TEST_F(DropGuard, AStagedFileBelongsToTheAddressThatStagedIt) {
  const std::string mac = "192.168.1.20", thief = "192.168.1.66";
  ASSERT_EQ(upload(mac, dropT0, "b1", "doc.txt", "the Mac's"), 200);
  // Several uploads in the same second, as the Mac sends a batch.
  ASSERT_EQ(upload(mac, dropT0, "b1", "two.txt", "second"), 200);
  // The captured request again from elsewhere, and a newer signature from
  // another address into the same batch: neither touches the staged file.
  EXPECT_EQ(upload(thief, dropT0, "b1", "doc.txt", "other bytes"), 401);
  EXPECT_EQ(upload("10.9.0.4", dropT0 + 1, "b1", "doc.txt", "other bytes"), 403);
  EXPECT_EQ(read("b1/doc.txt"), "the Mac's");
  EXPECT_EQ(upload("10.9.0.4", dropT0 + 1, "b2", "doc.txt", "its own"), 200);
}

TEST_F(DropGuard, TheFolderHasACapAndTheVolumeItsReserve) {
  const std::string mac = "192.168.1.20";
  ASSERT_EQ(upload(mac, dropT0, "b1", "a", std::string(1000, 'a')), 200);
  ASSERT_EQ(upload(mac, dropT0, "b1", "b", std::string(1000, 'b')), 200);
  // 2000 of 2500 held: one more of 1000 does not fit, and leaves nothing.
  EXPECT_EQ(upload(mac, dropT0, "b1", "c", std::string(1000, 'c')), 500);
  EXPECT_FALSE(fs::exists(root / "b1" / "c"));
  EXPECT_EQ(upload(mac, dropT0, "b1", "d", std::string(500, 'd')), 200);
  // A fresh folder, and a volume with 99 bytes to spare. The first folder
  // goes afterwards: on Windows a folder still open anywhere can't go yet.
  fs::path first = root;
  root = fs::temp_directory_path() / ("kv-dropguard-" + randHex(6));
  spare = 99;
  EXPECT_EQ(upload(mac, dropT0, "b3", "e", std::string(100, 'e')), 500);
  EXPECT_FALSE(fs::exists(root / "b3" / "e"));
  EXPECT_EQ(upload(mac, dropT0, "b3", "f", std::string(99, 'f')), 200);
  std::error_code ec;
  fs::remove_all(first, ec);
}

TEST(DiskSpace, TheVolumeIsReadAndTheReserveIsTwoGibibytesOrFivePercent) {
  auto here = spaceOf(fs::temp_directory_path());
  ASSERT_TRUE(here) << here.error().msg;
  EXPECT_GT(here->capacity, 0u);
  EXPECT_LE(here->available, here->capacity);
  EXPECT_FALSE(spaceOf(fs::temp_directory_path() / ("kv-missing-" + randHex(6)) / "x"));
  EXPECT_EQ(freeReserve(10ull << 30), 2ull << 30);
  EXPECT_EQ(freeReserve(100ull << 30), 5ull << 30);
}

}  // namespace
}  // namespace kv
