#include "streamhost/mediatools.h"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/env.h"
#include "base/process.h"
#include "base/sameuser.h"
#include "base/writable.h"
#include "streamhost/mediatools_sys.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// A file, never a folder (or anything else) of that name.
bool isFile(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

// The first folder below the root ("C:\\Program Files", "/usr"): the root
// itself lets everyone make folders in it, which changes none of ours.
fs::path topFolder(const fs::path& p) {
  auto rel = p.lexically_normal().relative_path();
  if (rel.empty()) return p.root_path();
  return p.root_path() / *rel.begin();
}

std::string text(const fs::path& p) { return p.string(); }

// The folders of a search path: only absolute ones, so that neither the
// current folder nor one relative to it can plant a program.
std::vector<fs::path> searchFolders(std::string_view path) {
  std::vector<fs::path> out;
  while (!path.empty()) {
    auto cut = path.find(pathListSeparator);
    std::string_view entry = path.substr(0, cut);
    if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') entry = entry.substr(1, entry.size() - 2);
    fs::path p{std::string(entry)};
    if (!entry.empty() && p.is_absolute()) out.push_back(p);
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return out;
}

// Sub-folders of dir whose names begin with prefix, in name order.
std::vector<fs::path> foldersStartingWith(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (it->is_directory(ec2) && it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The package id of the widely used ffmpeg build that WinGet installs.
constexpr std::string_view wingetPackage = "Gyan.FFmpeg";

}  // namespace

ffmpegPlaces ffmpegPlaces::fromEnv() {
  ffmpegPlaces p;
  p.localAppData = envOr("LOCALAPPDATA");
  p.home = userHomeFolder();
  p.programFiles = envOr("ProgramFiles");
  p.path = envOr("PATH");
  p.userId = processUserId(static_cast<uint32_t>(currentProcessId()));
  return p;
}

const char* ffmpegExeName() { return ffmpegFile; }

fs::path bundledFFmpeg(const ffmpegPlaces& at) {
  fs::path base;
  if (!at.localAppData.empty()) {
    base = at.localAppData;
  } else if (!at.home.empty()) {
    base = fs::path(at.home) / "AppData" / "Local";
  } else {
    return {};
  }
  return base / "Kelvara" / "ffmpeg" / ffmpegFile;
}

bool ownFFmpegReady(const ffmpegPlaces& at) { return isFile(bundledFFmpeg(at)); }

std::string ffmpegPath(const ffmpegPlaces& at) {
  // Only a program no one else could have put there or changed.
  auto isFile = [&at](const fs::path& p) {
    if (!kv::isFile(p)) return false;
    return !writableByOthersUpTo(p, at.top.empty() ? topFolder(p) : fs::path(at.top), at.userId);
  };
  if (auto own = bundledFFmpeg(at); isFile(own)) return text(own);
  if (!at.programFiles.empty()) {
    if (auto p = fs::path(at.programFiles) / "Kelvara" / ffmpegFile; isFile(p)) return text(p);
  }
  if (isFile(at.systemCopy)) return at.systemCopy;
  for (const auto& dir : searchFolders(at.path)) {
    if (auto p = dir / ffmpegFile; isFile(p) && startsAsProgram(p)) return text(p);
  }
  if (!at.localAppData.empty()) {
    fs::path local(at.localAppData);
    if (auto p = local / "Microsoft" / "WinGet" / "Links" / ffmpegFile; isFile(p)) return text(p);
    fs::path found;
    for (const auto& pkg : foldersStartingWith(local / "Microsoft" / "WinGet" / "Packages", wingetPackage)) {
      for (const auto& build : foldersStartingWith(pkg, "ffmpeg-")) {
        if (auto p = build / "bin" / ffmpegFile; isFile(p)) found = p;
      }
    }
    if (!found.empty()) return text(found);
  }
  return "";
}

std::string systemMediaTool::ffmpegPath() { return kv::ffmpegPath(ffmpegPlaces::fromEnv()); }
bool systemMediaTool::ownFFmpegReady() { return kv::ownFFmpegReady(ffmpegPlaces::fromEnv()); }

}  // namespace kv
