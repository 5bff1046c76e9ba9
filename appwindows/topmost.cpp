#include "appwindows/topmost.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "appwindows/actionlog.h"
#include "base/files.h"
#include "base/log.h"

namespace kv {

namespace {

constexpr uint32_t keepPlace = swp::noSize | swp::noMove | swp::noActivate;

std::string entryLine(hwnd_t w, uint32_t pid, const std::string& exe) {
  return std::to_string(w) + " " + std::to_string(pid) + " " + exe + "\n";
}

}  // namespace

void topmostFile::rememberTopmost(hwnd_t w) {
  uint32_t pid = scan_.facts().pid(w);
  std::string exe = scan_.windowProcess(w);
  std::lock_guard lk(mu_);
  std::string line = entryLine(w, pid, exe);
  (void)appendFilePrivate(path_, line);
}

void topmostFile::restoreTopmostAtStart() {
  std::lock_guard lk(mu_);
  auto text = readFile(path_, 1 << 20);
  if (!text) {
    std::error_code ec;
    // A record too large to be ours is dropped all the same.
    if (std::filesystem::exists(path_, ec)) std::filesystem::remove(path_, ec);
    return;
  }
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string hs, ps, exe;
    if (!(fields >> hs >> ps >> exe)) continue;  // a handle alone can't be checked
    hwnd_t w = 0;
    uint32_t pid = 0;
    if (std::from_chars(hs.data(), hs.data() + hs.size(), w).ec != std::errc{} ||
        std::from_chars(ps.data(), ps.data() + ps.size(), pid).ec != std::errc{} || w == 0) {
      continue;
    }
    auto& f = scan_.facts();
    if (!f.exists(w) || f.pid(w) != pid || scan_.windowProcess(w) != exe) continue;
    logActionFailure("end on top", w, act_.setWindowPos(w, zPlace::notopmost, keepPlace));
  }
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

void topKeeper::add(hwnd_t w) {
  bool added;
  {
    std::lock_guard lk(mu_);
    added = set_.insert(w).second;
  }
  if (added) file_.rememberTopmost(w);
}

void topKeeper::apply(const std::vector<appWindow>& list) {
  if (gamePaused_ && gamePaused_()) return;
  std::lock_guard lk(mu_);
  for (const auto& a : list) {
    if (a.Kind != "win" || a.Owner != 0 || a.Min || set_.contains(a.ID)) continue;
    // Windows topmost by themselves stay the app's business.
    if (facts_.exStyle(a.ID) & wsEx::topmost) continue;
    // Recorded before the change, so a crash in between leaves no trace.
    file_.rememberTopmost(a.ID);
    logActionFailure("keep on top", a.ID, act_.setWindowPos(a.ID, zPlace::topmost, keepPlace));
    set_.insert(a.ID);
  }
}

void topKeeper::restore() {
  std::lock_guard lk(mu_);
  for (hwnd_t w : set_) {
    if (facts_.exists(w)) logActionFailure("end on top", w, act_.setWindowPos(w, zPlace::notopmost, keepPlace));
  }
  set_.clear();
}

std::set<hwnd_t> topKeeper::held() {
  std::lock_guard lk(mu_);
  return set_;
}

}  // namespace kv
