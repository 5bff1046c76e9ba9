// The ffmpeg search over folders made for each case.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/process.h"
#include "base/sameuser.h"
#include "streamhost/mediatools.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

class searchRig {
 public:
  searchRig() {
    // Random per run: copies of this program running at once share the temp folder.
    root = fs::temp_directory_path() /
           ("kv-ffsearch-" + std::to_string(counter()++) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(root);
    at.localAppData = (root / "local").string();
    at.home = (root / "home").string();
    at.programFiles = (root / "pf").string();
    at.systemCopy = (root / "sys" / ffmpegExeName()).string();
    // The rig's files are the test user's own; the temp folder above it is
    // shared, so the checks stop at the rig.
    at.userId = processUserId(static_cast<uint32_t>(currentProcessId()));
    at.top = root.string();
  }
  ~searchRig() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path file(const fs::path& rel) {
    auto p = root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  fs::path folder(const fs::path& rel) {
    fs::create_directories(root / rel);
    return root / rel;
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
  fs::path root;
  ffmpegPlaces at;
};

// A found file that another user could change, itself or through a
// folder above it, is never run.
TEST(FFmpegSearch, AFileOthersCanChangeIsPassedOver) {
  if (fs::path::preferred_separator == '\\') GTEST_SKIP() << "access lists are not made from modes here";
  searchRig r;
  const std::string exe = ffmpegExeName();
  auto shared = r.file("shared/bin/" + exe);
  auto mine = r.file("mine/bin/" + exe);
  r.at.path = (r.root / "shared" / "bin").string() + ":" + (r.root / "mine" / "bin").string();
  EXPECT_EQ(ffmpegPath(r.at), (r.root / "shared" / "bin" / exe).string());
  fs::permissions(r.root / "shared", fs::perms::all);
  EXPECT_EQ(ffmpegPath(r.at), mine.string());
  fs::permissions(r.root / "shared", fs::perms::owner_all);
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_write);
  EXPECT_EQ(ffmpegPath(r.at), mine.string());
  // A link in a file's place is no program of ours either.
  fs::remove(mine);
  fs::create_symlink(shared, mine);
  EXPECT_EQ(ffmpegPath(r.at), "");
}

TEST(FFmpegSearch, FirstPlaceThatHoldsAFileWins) {
  const std::string exe = ffmpegExeName();
  const char sep = fs::path::preferred_separator == '\\' ? ';' : ':';
  struct tcase {
    const char* name;
    std::vector<std::string> files;    // relative to the rig
    std::vector<std::string> folders;  // made as folders, not files
    std::vector<std::string> path;     // PATH entries ("@" = the rig's folder)
    std::string want;                  // relative; empty = none
  };
  std::string own = "local/Kelvara/ffmpeg/" + exe;
  std::string links = "local/Microsoft/WinGet/Links/" + exe;
  std::string pkgs = "local/Microsoft/WinGet/Packages/";
  tcase cases[] = {
      {"nothing anywhere", {}, {}, {}, ""},
      {"own copy before everything", {own, "pf/Kelvara/" + exe, "bin/" + exe}, {}, {"@bin"}, own},
      {"system part's copy before the search path",
       {"pf/Kelvara/" + exe, "bin/" + exe},
       {},
       {"@bin"},
       "pf/Kelvara/" + exe},
      {"the fixed system folder", {"sys/" + exe, "bin/" + exe}, {}, {"@bin"}, "sys/" + exe},
      {"search path, first folder that has it", {"b/" + exe, "c/" + exe}, {}, {"@a", "@b", "@c"}, "b/" + exe},
      // The test runs in the rig's folder: "." and "rel" would find these.
      {"relative and current folders are skipped", {exe, "rel/" + exe}, {}, {".", "rel", ""}, ""},
      {"a folder named like it is no program", {"later/" + exe}, {own, "p/" + exe}, {"@p", "@later"}, "later/" + exe},
      {"winget link", {links}, {}, {}, links},
      {"winget package, last build in name order",
       {pkgs + "Gyan.FFmpeg_x/ffmpeg-6.0-full/bin/" + exe, pkgs + "Gyan.FFmpeg_x/ffmpeg-7.1-full/bin/" + exe,
        pkgs + "Other.FFmpeg/ffmpeg-9/bin/" + exe},
       {},
       {},
       pkgs + "Gyan.FFmpeg_x/ffmpeg-7.1-full/bin/" + exe},
      // A folder in the root of the system drive that anyone may make is no
      // place the search looks.
      {"no hand install in the root", {"ffmpeg/bin/" + exe}, {}, {}, ""},
  };
  const fs::path was = fs::current_path();
  for (const auto& c : cases) {
    searchRig r;
    fs::current_path(r.root);
    for (const auto& f : c.files) r.file(f);
    for (const auto& d : c.folders) r.folder(d);
    for (size_t i = 0; i < c.path.size(); i++) {
      if (i) r.at.path += sep;
      r.at.path += c.path[i].starts_with("@") ? (r.root / c.path[i].substr(1)).string() : c.path[i];
    }
    std::string want = c.want.empty() ? "" : (r.root / c.want).string();
    EXPECT_EQ(fs::path(ffmpegPath(r.at)), fs::path(want)) << c.name;
    fs::current_path(was);
  }
}

TEST(FFmpegSearch, OwnCopyPlace) {
  searchRig r;
  EXPECT_EQ(bundledFFmpeg(r.at), r.root / "local" / "Kelvara" / "ffmpeg" / ffmpegExeName());
  EXPECT_FALSE(ownFFmpegReady(r.at));
  r.folder(fs::path("local") / "Kelvara" / "ffmpeg" / ffmpegExeName());
  EXPECT_FALSE(ownFFmpegReady(r.at)) << "a folder is not the program";
  r.at.localAppData.clear();
  EXPECT_EQ(bundledFFmpeg(r.at), r.root / "home" / "AppData" / "Local" / "Kelvara" / "ffmpeg" / ffmpegExeName());
  r.file(fs::path("home") / "AppData" / "Local" / "Kelvara" / "ffmpeg" / ffmpegExeName());
  EXPECT_TRUE(ownFFmpegReady(r.at));
  r.at.home.clear();
  EXPECT_EQ(bundledFFmpeg(r.at), fs::path());
  EXPECT_FALSE(ownFFmpegReady(r.at));
}

}  // namespace
}  // namespace kv
