#include "bridge/openfile.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "base/ascii.h"
#include "base/log.h"
#include "bridge/filenames.h"
#include "bridge/filesys.h"
#include "base/winpath.h"
#include "core/app.h"

namespace kv {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds rememberLaunch{180};
constexpr std::chrono::milliseconds lookAgain{500};
constexpr int lookups = 13;
constexpr std::chrono::seconds watchFor{25};
constexpr std::chrono::milliseconds watchEvery{300};
constexpr const char* helperName = "kelvara-open.exe";

std::string extOf(const std::string& path) {
  std::string base = winBase(path);
  auto dot = base.rfind('.');
  return dot == std::string::npos ? "" : asciiLower(base.substr(dot));
}

std::string dirOf(const std::string& path) {
  std::string c = winClean(path);
  size_t root = winRootLength(c);
  auto slash = c.rfind('\\');
  if (slash == std::string::npos || slash < root) return c.substr(0, root);
  return c.substr(0, std::max(slash, root));
}

// Normalised for the prefix test: "\" separators, no trailing ones, lower
// case, one "\" at the end.
std::string prefixForm(std::string_view p) {
  std::string s(p);
  for (char& c : s)
    if (c == '/') c = '\\';
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return asciiLower(s) + "\\";
}

}  // namespace

bool safeRel(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos || rel.find(':') != std::string_view::npos) return false;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = i;
    while (j < rel.size() && !winIsSep(rel[j])) j++;
    if (rel.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

std::optional<std::pair<std::string, std::string>> shareFor(const std::vector<Share>& shares, std::string_view path) {
  std::string given = prefixForm(path);
  const Share* best = nullptr;
  size_t bestLen = 0;
  for (const auto& s : shares) {
    if (s.path.empty()) continue;
    std::string p = prefixForm(s.path);
    if (given.starts_with(p) && p.size() > bestLen) {
      best = &s;
      bestLen = p.size();
    }
  }
  if (!best || best->name.empty()) return std::nullopt;
  std::string_view sp = best->path;
  while (!sp.empty() && winIsSep(sp.back())) sp.remove_suffix(1);
  std::string rel(path.substr(std::min(sp.size(), path.size())));
  for (char& c : rel)
    if (c == '\\') c = '/';
  while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  return std::make_pair(best->name, rel);
}

result<launchPlan> planLaunch(const std::string& path, bool isFolder, const std::string& helper,
                              const std::string& systemDir, const std::string& windowsDir) {
  launchPlan p;
  if (isFolder) {
    p.program = winJoin(windowsDir, "explorer.exe");
    p.args = {path};
    return p;
  }
  std::string ext = extOf(path);
  if (ext == ".msi") {
    p.program = winJoin(systemDir, "msiexec.exe");
    p.args = {"/i", path};
    p.dir = dirOf(path);
    return p;
  }
  if (ext == ".bat" || ext == ".cmd") {
    // cmd expands these inside quotes too.
    if (path.find_first_of("%!") != std::string::npos) return fail("This batch file’s name can’t be run safely");
    p.program = winJoin(systemDir, "cmd.exe");
    p.rawArgs = "/c \"\"" + path + "\"\"";
    p.dir = dirOf(path);
    p.newConsole = true;
    return p;
  }
  p.program = helper;
  p.args = {"--shell-open", path};
  if (ext == ".exe") p.rememberExe = asciiLower(winBase(path));
  return p;
}

void openHelperLaunches::add(const std::string& exe) {
  std::lock_guard lk(mu_);
  until_[asciiLower(exe)] = clock_.now() + rememberLaunch;
}

bool openHelperLaunches::contains(std::string_view exe) {
  std::lock_guard lk(mu_);
  steadyTime now = clock_.now();
  std::erase_if(until_, [now](const auto& e) { return e.second <= now; });
  return until_.find(asciiLower(std::string(exe))) != until_.end();
}

openBridge::openBridge(options o) : o_(std::move(o)) {}

result<std::string> openBridge::pcOpenFile(App& app, const std::string& side, const std::string& share,
                                           const std::string& rel) {
  if (share.empty() || !safeRel(rel)) return fail("Invalid file");
  std::string root;
  if (side == "pc") {
    for (const auto& s : app.localSharesCached())
      if (winEqualFold(s.name, share)) root = s.path;  // the last one that matches
    if (root.empty()) return fail("That disk isn’t shared on the PC");
  } else if (side == "mac") {
    std::string drive;
    const Config cfg = app.snapshot().cfg;
    if (auto it = cfg.letters.find(share); it != cfg.letters.end()) drive = it->second;
    if (drive.size() != 2 || drive[1] != ':')
      return fail("The Mac’s disk isn’t connected on the PC. Check Disks in Kelvara");
    root = drive + "\\";
  } else {
    return fail("Invalid file");
  }
  std::string_view r = rel;
  while (!r.empty() && winIsSep(r.front())) r.remove_prefix(1);
  std::string full = winJoin(root, r);
  // The join is lexical: what it gives must still lie below the root.
  if (!winWithin(full, root)) return fail("Invalid file");
  fs::path p = utf8Path(full);
  std::error_code ec;
  fs::file_status st;
  for (int i = 0; i < lookups; i++) {
    st = fs::status(fsLong(p), ec);
    if (!ec && fs::exists(st)) return openPathForMac(full, fs::is_directory(st));
    if (i + 1 == lookups) break;
    // A network drive may only notice a new file once its folder is read.
    std::error_code ig;
    for (fs::directory_iterator it(fsLong(p.parent_path()), ig), end; !ig && it != end; it.increment(ig)) {
    }
    o_.clock.sleepFor(lookAgain);
  }
  return fail("The PC can’t see this file. Check that the disk is connected");
}

result<std::string> openBridge::pcOpenReceived(App&, const std::string& name) {
  auto safe = safeFileName(name);
  if (!safe) return fail("Invalid file");
  fs::path p = o_.folders.receive / utf8Path(*safe);
  std::error_code ec;
  auto st = fs::status(fsLong(p), ec);
  if (ec || !fs::exists(st)) return fail("The file didn’t arrive on the PC");
  return openPathForMac(pathUtf8(p), fs::is_directory(st));
}

result<json> openBridge::desktopRef(App& app) {
  auto desk = o_.system->desktopFolder();
  if (!desk) return fail(desk.error());
  auto found = shareFor(app.localSharesCached(), *desk);
  if (!found) return fail("The PC’s desktop isn’t on a shared disk");
  return json{{"share", found->first}, {"rel", found->second}};
}

result<std::string> openBridge::openPathForMac(const std::string& path, bool isFolder) {
  std::set<uint64_t> snapshot;
  for (const auto& w : o_.windows->scan("*")) snapshot.insert(w.id);
  std::string helper;
  if (!isFolder) {
    std::string e = extOf(path);
    if (e != ".msi" && e != ".bat" && e != ".cmd") {
      auto h = openHelperPath();
      if (!h) return fail(h.error());
      helper = pathUtf8(*h);
    }
  }
  auto plan = planLaunch(path, isFolder, helper, o_.system->systemDir(), o_.system->windowsDir());
  if (!plan) return fail(plan.error());
  if (auto s = o_.system->start(*plan); !s) return fail(s.error());
  if (!plan->rememberExe.empty()) o_.launches->add(plan->rememberExe);
  logf("open file for the Mac: %s", path.c_str());

  std::string expected;
  if (isFolder)
    expected = "explorer.exe";
  else if (extOf(path) == ".exe")
    expected = asciiLower(winBase(path));
  std::string last;
  steadyTime end = o_.clock.now() + watchFor;
  while (o_.clock.now() < end) {
    o_.clock.sleepFor(watchEvery);
    if (!expected.empty()) {
      for (const auto& w : o_.windows->scan(expected)) {
        if (w.kind != "win" || w.owner != 0) continue;
        if (expected != "explorer.exe" && snapshot.contains(w.id)) continue;
        return asciiLower(w.exe) == helperName ? expected : asciiLower(w.exe);
      }
      if (!isFolder && !o_.windows->scan(helperName).empty()) return expected;
    }
    if (isFolder) continue;
    std::string cand = asciiLower(o_.windows->newForegroundApp(snapshot));
    if (cand.empty() || o_.windows->helperProcess(cand)) cand = newWindowApp(snapshot);
    if (!cand.empty()) {
      if (cand == last) return cand;
      last = cand;
    }
  }
  return last;
}

std::string openBridge::newWindowApp(const std::set<uint64_t>& snapshot) {
  for (const auto& w : o_.windows->scan("*")) {
    if (snapshot.contains(w.id) || w.kind != "win" || w.owner != 0 || !w.caption || w.hidden) continue;
    std::string exe = asciiLower(w.exe);
    if (exe.empty() || o_.windows->helperProcess(exe) || exe.starts_with("kelvara") || exe.starts_with("tesmora"))
      continue;
    return exe;
  }
  return "";
}

result<fs::path> openBridge::openHelperPath() {
  std::lock_guard lk(helperMu_);
  const fs::path& self = o_.folders.selfExe;
  std::error_code ec;
  auto size = fs::file_size(self, ec);
  if (ec) return fail("open helper: " + ec.message());
  auto mtime = fs::last_write_time(self, ec);
  if (ec) return fail("open helper: " + ec.message());
  fs::path helper = o_.folders.settings / helperName;
  std::error_code e1, e2;
  bool have = fs::exists(helper, e1);
  if (have && fs::file_size(helper, e1) == size && !e1 && !(mtime > fs::last_write_time(helper, e2)) && !e2)
    return helper;
  fs::path fresh = helper;
  fresh += ".new";
  fs::copy_file(self, fresh, fs::copy_options::overwrite_existing, ec);
  std::string why = ec ? ec.message() : std::string();
  if (!ec) {
    // The system's plain rename does not replace a file on Windows.
    auto r = renameReplacing(fresh, helper);
    if (r) return helper;
    why = r.error().msg;
  }
  std::error_code ig;
  fs::remove(fresh, ig);
  if (have) return helper;  // an older helper (perhaps still running) opens files
  return fail("open helper: " + why);
}

}  // namespace kv
