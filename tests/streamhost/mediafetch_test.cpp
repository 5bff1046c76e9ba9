// Fetching the own ffmpeg from a loopback stand-in for the account service.
#include "streamhost/mediafetch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "tests/core/testutil.h"
#include "tests/support/fake_account.h"
#include "tests/support/instant_clock.h"
#include "tests/support/test_release.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string exeBytes = "the real ffmpeg";

class fetchRig {
 public:
  fetchRig() {
    root = fs::temp_directory_path() / ("kv-ffetch-" + randHex(6));
    fs::create_directories(root);
    f.at.localAppData = (root / "local").string();
    f.at.home.clear();
    f.base = svc.base();
    own = bundledFFmpeg(f.at);
    f.release = [this]() -> result<updateRelease> {
      std::lock_guard lk(mu);
      releases++;
      return release;
    };
  }
  ~fetchRig() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The package the service serves under name, and a release that names it.
  void publish(const std::string& package, const std::string& name = "ffmpeg-7.1.zip") {
    release = updateRelease{"1.5.0", {{ffmpegArtifact, {name, sha256Hex(package)}}}};
    svc.answerRaw("/dl/" + name, [package](const httpRequest&) {
      httpResponse r;
      r.body = package;
      return r;
    });
  }
  std::string ownBytes() const {
    std::ifstream in(own, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Everything left in the own copy's folder but the copy itself.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(own.parent_path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path() != own) out.push_back(it->path().filename().string());
    return out;
  }

  test::fakeAccount svc;
  fs::path root, own;
  mediaFetch f;
  mediaFetcher fetcher;
  std::mutex mu;
  updateRelease release;
  int releases = 0;
};

std::string goodZip() {
  return test::makeZip({{"ffmpeg-7.1/", "", true},
                        {"ffmpeg-7.1/bin/ffprobe.exe", "probe"},
                        {"ffmpeg-7.1/bin/FFmpeg.EXE", exeBytes},
                        {"other\\ffmpeg.exe", "a later one"}});
}

TEST(FetchFFmpeg, Outcomes) {
  struct tcase {
    const char* name;
    std::function<void(fetchRig&)> setUp;
    std::string wantErr;  // empty: installed with exeBytes
  };
  tcase cases[] = {
      {"first qualifying entry in a subfolder, any letter case", [](fetchRig& r) { r.publish(goodZip()); }, ""},
      {"upper-case digest in the release",
       [](fetchRig& r) {
         r.publish(goodZip());
         auto& a = r.release.Artifacts[ffmpegArtifact];
         for (char& c : a.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       ""},
      {"replaces an older copy",
       [](fetchRig& r) {
         fs::create_directories(r.own.parent_path());
         std::ofstream(r.own) << "old";
         r.publish(goodZip());
       },
       ""},
      {"bad hash",
       [](fetchRig& r) {
         r.publish(goodZip());
         r.release.Artifacts[ffmpegArtifact].SHA256 = std::string(64, 'a');
       },
       mediaFetchTexts::integrity},
      {"no ffmpeg.exe entry (a folder of that name, a longer name)",
       [](fetchRig& r) {
         r.publish(test::makeZip({{"x/ffmpeg.exe/", "", true}, {"x/ffmpeg.exe.txt", "no"}, {"ffmpeg.exe.bak", "no"}}));
       },
       mediaFetchTexts::missing},
      {"unpacks past the cap",
       [](fetchRig& r) {
         r.publish(goodZip());
         r.f.maxExecutable = exeBytes.size() - 1;
       },
       mediaFetchTexts::tooLarge},
      {"download longer than the limit is cut and fails the check",
       [](fetchRig& r) {
         r.publish(goodZip());
         r.f.maxPackage = 100;
       },
       mediaFetchTexts::integrity},
      {"not an archive", [](fetchRig& r) { r.publish("plain text, hashed"); }, "*"},
      {"a folder in the way",
       [](fetchRig& r) {
         fs::create_directories(r.own / "inside");
         r.publish(goodZip());
       },
       "*"},
      {"not found",
       [](fetchRig& r) {
         r.publish(goodZip());
         r.release.Artifacts[ffmpegArtifact].File = "gone.zip";
         r.svc.answerRaw("/dl/gone.zip",
                         [](const httpRequest&) { return httpResponse::text(404, "404 page not found"); });
       },
       "ffmpeg download: 404 Not Found"},
      {"no artifact",
       [](fetchRig& r) {
         r.publish(goodZip());
         r.release.Artifacts.clear();
       },
       mediaFetchTexts::notInRelease},
      {"file name with a folder",
       [](fetchRig& r) {
         r.publish(goodZip(), "x");
         r.release.Artifacts[ffmpegArtifact].File = "dl/x";
       },
       mediaFetchTexts::notInRelease},
      {"file name with a backslash",
       [](fetchRig& r) {
         r.publish(goodZip(), "x");
         r.release.Artifacts[ffmpegArtifact].File = "..\\x";
       },
       mediaFetchTexts::notInRelease},
      {"digest of 63 digits",
       [](fetchRig& r) {
         r.publish(goodZip());
         r.release.Artifacts[ffmpegArtifact].SHA256.pop_back();
       },
       mediaFetchTexts::notInRelease},
      {"digest of 65 digits",
       [](fetchRig& r) {
         r.publish(goodZip());
         r.release.Artifacts[ffmpegArtifact].SHA256 += "0";
       },
       mediaFetchTexts::notInRelease},
      {"the release's failure as it is",
       [](fetchRig& r) { r.f.release = [] { return result<updateRelease>(fail(releaseTexts::unsigned_)); }; },
       releaseTexts::unsigned_},
      {"no local application-data folder",
       [](fetchRig& r) {
         r.publish(goodZip());
         r.f.at.localAppData.clear();
         r.own.clear();
       },
       mediaFetchTexts::noLocalAppData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fetchRig r;
    c.setUp(r);
    auto got = r.fetcher.fetchFFmpeg(r.f);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().msg;
      EXPECT_EQ(r.ownBytes(), exeBytes);
      EXPECT_TRUE(ownFFmpegReady(r.f.at));
    } else {
      ASSERT_FALSE(got);
      if (c.wantErr != "*") {
        EXPECT_EQ(got.error().msg, c.wantErr);
      }
      if (!r.own.empty() && !fs::is_directory(r.own)) {
        EXPECT_FALSE(fs::exists(r.own));
      }
    }
    // Neither the package nor a half-written copy stays behind.
    if (!r.own.empty()) {
      auto left = r.leftovers();
      if (fs::is_directory(r.own)) std::erase(left, r.own.filename().string());
      EXPECT_TRUE(left.empty()) << left.front();
    }
  }
}

TEST(FetchFFmpeg, TheFolderInTheWayIsLeftAsItWas) {
  fetchRig r;
  fs::create_directories(r.own / "inside");
  r.publish(goodZip());
  ASSERT_FALSE(r.fetcher.fetchFFmpeg(r.f));
  EXPECT_TRUE(fs::is_directory(r.own / "inside"));
  EXPECT_FALSE(ownFFmpegReady(r.f.at));
}

TEST(FetchFFmpeg, TwoFetchesTakeTurns) {
  fetchRig r;
  const std::string zip = goodZip();
  r.release = updateRelease{"1.5.0", {{ffmpegArtifact, {"p.zip", sha256Hex(zip)}}}};
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, most = 0, served = 0;
  bool open = false;
  r.svc.answerRaw("/dl/p.zip", [&](const httpRequest&) {
    std::unique_lock lk(mu);
    most = std::max(most, ++inFlight);
    // The first download is held until the test lets it go.
    if (served++ == 0) cv.wait_for(lk, 30s, [&] { return open; });
    inFlight--;
    httpResponse resp;
    resp.body = zip;
    return resp;
  });
  result<void> a = fail("not run"), b = fail("not run");
  std::thread ta([&] { a = r.fetcher.fetchFFmpeg(r.f); });
  ASSERT_FALSE(r.svc.waitFor("/dl/p.zip", 1).empty());
  std::thread tb([&] { b = r.fetcher.fetchFFmpeg(r.f); });
  // While the first holds the lock the second never reaches the service.
  EXPECT_EQ(r.svc.waitFor("/dl/p.zip", 2, 300ms).size(), 1u);
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().msg;
  ASSERT_TRUE(b) << b.error().msg;
  EXPECT_EQ(most, 1);
  EXPECT_EQ(served, 2);
  EXPECT_EQ(r.ownBytes(), exeBytes);
  EXPECT_TRUE(r.leftovers().empty());
}

TEST(FetchFFmpeg, TheFullPathThroughTheSignedManifest) {
  fetchRig r;
  test::testSigner key;
  const std::string zip = goodZip();
  r.publish(zip, "ffmpeg 7.1+full.zip");
  std::string manifest =
      json{{"version", "1.5.0"},
           {"artifacts", {{ffmpegArtifact, {{"file", "ffmpeg 7.1+full.zip"}, {"sha256", sha256Hex(zip)}}}}}}
          .dump();
  std::string body = json{{"manifest", manifest}, {"sig", base64Encode(key.sign(manifest))}}.dump();
  r.svc.answerRaw("/v1/updates/stable", [body](const httpRequest&) { return httpResponse::jsonText(200, body); });
  std::string base = r.svc.base();
  r.f.release = [base, &key] { return serverRelease({.base = base, .publicKey = key.publicKey()}); };
  auto got = r.fetcher.fetchFFmpeg(r.f);
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(r.ownBytes(), exeBytes);
  // The name went out escaped as one path segment.
  auto seen = r.svc.requestsTo("/dl/ffmpeg 7.1+full.zip");
  EXPECT_EQ(seen.size(), 1u);
}

TEST(EnsureMediaTools, RetriesWithAGrowingDelayUntilInstalled) {
  fetchRig r;
  r.publish(goodZip());
  auto good = r.release;
  int calls = 0;
  r.f.release = [&]() -> result<updateRelease> {
    if (++calls <= 8) return fail("no release");
    return good;
  };
  testing::instantClock clock;
  // Other tests in this program leave a test settings folder set, which
  // turns downloading off.
  testing::envGuard noHome{{"TESMORA_HOME", std::nullopt}};
  r.fetcher.ensureMediaTools(r.f, {}, clock);
  EXPECT_EQ(calls, 9);
  EXPECT_EQ(clock.sleeps<std::chrono::seconds>(), (std::vector<long long>{30, 60, 120, 240, 480, 960, 1800, 1800}));
  EXPECT_TRUE(ownFFmpegReady(r.f.at));

  // Once the copy is there nothing more is fetched.
  r.fetcher.ensureMediaTools(r.f, {}, clock);
  EXPECT_EQ(calls, 9);
}

TEST(EnsureMediaTools, ATestCopyNeverDownloads) {
  fetchRig r;
  r.publish(goodZip());
  testing::instantClock clock;
  {
    testing::envGuard g{{"TESMORA_HOME", r.root.string()}};
    r.fetcher.ensureMediaTools(r.f, {}, clock);
  }
  EXPECT_EQ(r.releases, 0);
  EXPECT_FALSE(ownFFmpegReady(r.f.at));
  // The fetch itself does not look at it.
  EXPECT_TRUE(r.fetcher.fetchFFmpeg(r.f));
}

}  // namespace
}  // namespace kv
