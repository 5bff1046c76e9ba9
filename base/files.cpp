#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/files_sys.h"
#include "base/log.h"
#include "base/pathtext.h"

namespace kv {

namespace {

std::mutex stopMu;
writeStopHook stopHook;

// Copies beside a file: enough to go back a few starts, never a pile.
constexpr std::size_t damagedCopiesKept = 3;

}  // namespace

void setWriteStopHook(writeStopHook hook) {
  std::lock_guard lk(stopMu);
  stopHook = std::move(hook);
}

const char* writeStepName(writeStep step) {
  switch (step) {
    case writeStep::written:
      return "written";
    case writeStep::flushed:
      return "flushed";
    case writeStep::renamed:
      return "renamed";
    case writeStep::folderFlushed:
      return "folderFlushed";
  }
  return "";
}

bool writeStopsAfter(const std::filesystem::path& target, writeStep step) {
  writeStopHook hook;
  {
    std::lock_guard lk(stopMu);
    hook = stopHook;
  }
  return hook && hook(target, step);
}

Error saveFailed(const std::filesystem::path& target, std::string_view detail, bool diskFull) {
  logf("save %s: %.*s", pathUtf8(target).c_str(), static_cast<int>(detail.size()), detail.data());
  return Error(diskFull ? diskFullText : notSavedText);
}

std::filesystem::path keepDamagedCopy(const std::filesystem::path& file, std::string_view why) {
  namespace fs = std::filesystem;
  static std::mutex mu;
  static std::set<fs::path> copied;
  std::lock_guard lk(mu);
  if (!copied.insert(file).second) return {};
  std::error_code ec;
  auto st = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(st)) return {};
  // "YYYY/MM/DD HH:MM:SS " as "YYYYMMDD-HHMMSS".
  std::string stamp;
  for (char c :
       logStamp(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count())) {
    if (c == ' ')
      stamp.push_back('-');
    else if (c != '/' && c != ':')
      stamp.push_back(c);
  }
  while (!stamp.empty() && stamp.back() == '-') stamp.pop_back();
  const std::string prefix = pathUtf8(file.filename()) + ".damaged-";
  fs::path copy = file.parent_path() / utf8Path(prefix + stamp);
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    logf("%s did not read whole (%.*s) and could not be copied aside: %s", pathUtf8(file).c_str(),
         static_cast<int>(why.size()), why.data(), ec.message().c_str());
    return {};
  }
  // The stamps sort by time: the oldest copies go.
  std::vector<fs::path> copies;
  for (fs::directory_iterator it(file.parent_path().empty() ? fs::path(".") : file.parent_path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    if (pathUtf8(it->path().filename()).starts_with(prefix)) copies.push_back(it->path());
  }
  std::sort(copies.begin(), copies.end());
  for (std::size_t i = 0; i + damagedCopiesKept < copies.size(); i++) fs::remove(copies[i], ec);
  logf("%s did not read whole (%.*s); kept a copy as %s", pathUtf8(file.filename()).c_str(),
       static_cast<int>(why.size()), why.data(), pathUtf8(copy.filename()).c_str());
  return copy;
}

}  // namespace kv
