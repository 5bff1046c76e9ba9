#include "appwindows/catalog.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "base/ascii.h"
#include "base/files.h"
#include "base/log.h"
#include "base/pathtext.h"
#include "base/quoted.h"
#include "base/trim.h"

namespace kv {

namespace {

constexpr std::array<std::string_view, 21> helperExes = {"applicationframehost.exe",
                                                         "dllhost.exe",
                                                         "rundll32.exe",
                                                         "conhost.exe",
                                                         "consent.exe",
                                                         "lockapp.exe",
                                                         "widgets.exe",
                                                         "openwith.exe",
                                                         "werfault.exe",
                                                         "searchhost.exe",
                                                         "smartscreen.exe",
                                                         "textinputhost.exe",
                                                         "shellexperiencehost.exe",
                                                         "startmenuexperiencehost.exe",
                                                         "credentialuibroker.exe",
                                                         "msedgewebview2.exe",
                                                         "crashpad_handler.exe",
                                                         "nvidia overlay.exe",
                                                         "ovrserver_x64.exe",
                                                         "adobe_licensing_wf.exe",
                                                         "adobe_licensing_helper.exe"};

// Windows' own processes that must keep running.
constexpr std::array<std::string_view, 9> systemComponents = {"dwm.exe",      "smss.exe",     "csrss.exe",
                                                              "lsass.exe",    "svchost.exe",  "wininit.exe",
                                                              "explorer.exe", "services.exe", "winlogon.exe"};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

bool helperProcess(std::string_view exe) {
  std::string l = asciiLower(exe);
  return std::find(helperExes.begin(), helperExes.end(), l) != helperExes.end();
}

json runningAppJSON(const runningApp& a) {
  json j = json::object();
  j["exe"] = a.exe;
  j["title"] = a.title;
  j["count"] = a.count;
  putOmitEmpty(j, "name", a.name);
  return j;
}

std::vector<runningApp> groupRunningApps(const std::vector<appWindow>& windows) {
  std::vector<runningApp> apps;
  std::map<std::string, size_t> at;
  for (const auto& w : windows) {
    if (w.Kind != "win" || w.Owner != 0 || isAdobeDialogProcess(w.Exe) || w.W < 120 || w.H < 80 ||
        helperProcess(w.Exe)) {
      continue;
    }
    auto [it, fresh] = at.emplace(w.Exe, apps.size());
    if (fresh) {
      apps.emplace_back();
      apps.back().exe = w.Exe;
    }
    runningApp& a = apps[it->second];
    a.count++;
    const int64_t area = int64_t{w.W} * w.H;
    if (!w.Title.empty() && area > a.area) {
      a.area = area;
      a.title = w.Title;
    }
  }
  std::stable_sort(apps.begin(), apps.end(), [](const runningApp& x, const runningApp& y) { return x.area > y.area; });
  return apps;
}

// ---- Labels.

void appLabels::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  auto text = readFile(file_, 4 << 20);
  if (!text) return;
  auto j = parseJSON(*text);
  if (!j || !j->is_object()) {
    // The next label saved replaces the file: keep what it held.
    keepDamagedCopy(file_, j ? "not an object" : j.error().msg);
    return;
  }
  for (const auto& [k, v] : j->items()) {
    if (v.is_string()) labels_[k] = v.get<std::string>();
  }
}

std::string appLabels::appLabel(const std::string& exe) {
  std::lock_guard lk(mu_);
  loadLocked();
  auto it = labels_.find(asciiLower(exe));
  return it == labels_.end() ? "" : it->second;
}

bool appLabels::rememberAppLabel(const std::string& exeName, const std::string& label, bool force) {
  std::string l(trimSpace(label));
  if (l.ends_with("(Windows)")) l = std::string(trimSpace(std::string_view(l).substr(0, l.size() - 9)));
  const std::string exe = asciiLower(exeName);
  if (exe.empty() || exe == "applicationframehost.exe" || l.empty() || l.size() > 60 ||
      l.find_first_of("/\\:\r\n") != std::string::npos) {
    return false;
  }
  std::lock_guard lk(mu_);
  loadLocked();
  auto it = labels_.find(exe);
  if (it != labels_.end() && (!force || it->second == l)) return false;
  const bool had = it != labels_.end();
  const std::string old = had ? it->second : std::string();
  labels_[exe] = l;
  json j = json::object();  // the map keeps the keys sorted
  for (const auto& [k, v] : labels_) j[k] = v;
  if (auto w = writeFileAtomic(file_, dumpJSONIndented(j)); !w) {
    // Not kept: the name stays what the file says.
    if (had)
      labels_[exe] = old;
    else
      labels_.erase(exe);
    return false;
  }
  return true;
}

// ---- The catalog.

std::vector<std::filesystem::path> defaultProgramRoots() {
  return {"C:\\Program Files\\Adobe", "D:\\Adobe", "E:\\Adobe", "C:\\Program Files"};
}

appCatalog::appCatalog(windowScanner& scanner, windowActions& actions, appSystem& sys, Clock& clock,
                       std::filesystem::path labelsFile, catalogNeighbours n)
    : scanner_(scanner),
      actions_(actions),
      sys_(sys),
      clock_(clock),
      labels_(std::move(labelsFile)),
      n_(std::move(n)) {}

std::vector<runningApp> appCatalog::runningApps() {
  auto scan = scanner_.scanAppWindows("*", false);
  std::vector<runningApp> apps;
  std::vector<std::pair<std::string, std::string>> unknown;  // exe, path
  {
    std::lock_guard lk(scanner_.scanLock());
    apps = groupRunningApps(scan.windows);
    for (auto& a : apps) {
      auto it = descriptions_.find(a.exe);
      if (it != descriptions_.end()) {
        a.name = it->second;
      } else {
        unknown.emplace_back(a.exe, exePathLocked(a.exe));
      }
    }
  }
  if (unknown.empty()) return apps;
  // Version resources are read from disk: never while other scans wait.
  std::map<std::string, std::string> found;
  for (auto& [exe, path] : unknown) found[exe] = exeDescription(path);
  std::lock_guard lk(scanner_.scanLock());
  for (auto& [exe, name] : found) descriptions_.emplace(exe, name);
  for (auto& a : apps) {
    if (auto it = found.find(a.exe); it != found.end()) a.name = it->second;
  }
  return apps;
}

std::string appCatalog::shellIcon(const std::string& name) {
  auto png = sys_.shellIcon(name);
  if (png) return std::move(*png);
  failures_.note("shell picture of", logQuoted(name), png.error());
  return "";
}

std::string appCatalog::exeDescription(const std::string& path) {
  if (path.empty()) return "";
  auto d = sys_.exeDescription(path);
  if (d) return std::move(*d);
  failures_.note("description of", logQuoted(path), d.error());
  return "";
}

std::string appCatalog::processImagePath(uint32_t pid) {
  auto p = sys_.processImagePath(pid);
  if (p) return std::move(*p);
  failures_.note("image path of process", std::to_string(pid), p.error());
  return "";
}

std::string appCatalog::packageFamily(uint32_t pid) {
  auto f = sys_.packageFamily(pid);
  if (f) return std::move(*f);
  failures_.note("package of process", std::to_string(pid), f.error());
  return "";
}

std::string appCatalog::firstImagePath(const std::vector<uint32_t>& pids) {
  for (uint32_t pid : pids) {
    if (std::string p = processImagePath(pid); !p.empty()) return p;
  }
  return "";
}

std::string appCatalog::exePathLocked(const std::string& exe) { return firstImagePath(scanner_.cachedPidsOf(exe)); }

std::string appCatalog::exePath(const std::string& name) {
  const std::string exe = asciiLower(name);
  scanner_.scanAppWindows("*", false);
  std::vector<uint32_t> pids;
  {
    std::lock_guard lk(scanner_.scanLock());
    pids = scanner_.cachedPidsOf(exe);
  }
  if (std::string p = firstImagePath(pids); !p.empty()) return p;
  if (exe.starts_with("adobe premiere pro")) return appExePath("adobe premiere pro");
  return "";
}

std::string appCatalog::anyProcessPath(const std::string& exe) {
  const std::string want = asciiLower(exe);
  for (const auto& p : sys_.processes()) {
    if (asciiLower(p.exe) != want) continue;
    if (std::string path = processImagePath(p.pid); !path.empty()) return path;
  }
  return "";
}

std::vector<uint32_t> appCatalog::exePids(const std::string& exe) {
  const std::string want = asciiLower(exe);
  std::vector<uint32_t> out;
  for (const auto& p : sys_.processes()) {
    if (asciiLower(p.exe) == want && sys_.inOwnSession(p.pid)) out.push_back(p.pid);
  }
  return out;
}

std::string appCatalog::appExePath(const std::string& prefix) {
  return searchProgramRoots([&](const std::string& name) { return name.starts_with(prefix); });
}

std::string appCatalog::programFile(const std::string& name) {
  const std::string want = asciiLower(name);
  if (want.empty()) return "";
  return searchProgramRoots([&](const std::string& n) { return n == want || n == want + ".exe"; });
}

std::string appCatalog::searchProgramRoots(const std::function<bool(const std::string& lowerName)>& wanted) {
  std::vector<std::string> hits;
  for (const auto& root : n_.programRoots) {
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    for (auto it = std::filesystem::directory_iterator(root, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& dir : entries) {
      std::vector<std::filesystem::path> exes;
      std::error_code ec2;
      for (auto it = std::filesystem::directory_iterator(dir, ec2); !ec2 && it != std::filesystem::directory_iterator();
           it.increment(ec2)) {
        std::string name = asciiLower(pathUtf8(it->path().filename()));
        if (name.ends_with(".exe") && wanted(name)) exes.push_back(it->path());
      }
      std::sort(exes.begin(), exes.end());
      for (const auto& e : exes) hits.push_back(pathUtf8(e));
    }
  }
  std::stable_partition(hits.begin(), hits.end(),
                        [](const std::string& p) { return !contains(asciiLower(p), "beta"); });
  return hits.empty() ? "" : hits.front();
}

std::string appCatalog::appIcon(const std::string& exe) {
  std::string path = exePath(exe);
  if (path.empty()) path = anyProcessPath(exe);
  if (path.empty()) return "";
  auto png = sys_.fileIconPNG(path);
  if (!png) failures_.note("icon of", logQuoted(path), png.error());
  if (png && !png->empty()) return std::move(*png);
  return shellIcon(path);
}

std::string appCatalog::startAppIcon(const std::string& id) {
  if (id.empty() || id.find_first_of("\r\n") != std::string::npos) return "";
  return shellIcon("shell:AppsFolder\\" + id);
}

std::string appCatalog::programPath(const std::string& exe) {
  std::string p = anyProcessPath(exe);
  return p.empty() ? appExePath(exe) : p;
}

result<std::string> appCatalog::appAction(const std::string& exeName, const std::string& action) {
  const std::string exe = asciiLower(trimSpace(exeName));
  if (exe.empty() || exe.find_first_of("\\/:*,") != std::string::npos || !exe.ends_with(".exe")) {
    return fail("Invalid app name");
  }
  const bool ends = action == "kill" || action == "restart";
  if (ends && std::find(systemComponents.begin(), systemComponents.end(), exe) != systemComponents.end()) {
    return fail("This Windows component can’t be ended");
  }
  if ((ends || action == "close") && ownProgramExe(exe)) return fail("Kelvara can’t close itself");

  if (action == "kill") return killExe(exe);
  if (action == "close") {
    int posted = 0;
    for (const auto& w : scanner_.scanAppWindows(exe, false).windows) {
      if (w.Kind == "win" && w.Owner == 0 && actions_.postClose(w.ID)) posted++;
    }
    if (posted == 0) return fail("No windows to close");
    return std::string("Close request sent");
  }
  if (action == "reveal") {
    std::string path = programPath(exe);
    if (path.empty()) return fail("Program file not found");
    sys_.revealInExplorer(path);
    return std::string("explorer.exe");
  }
  if (action == "restart") {
    std::string path = programPath(exe);
    auto killed = killExe(exe);
    if (!killed) return killed;
    if (path.empty()) return fail("Ended, but the program file wasn’t found");
    clock_.sleepFor(std::chrono::milliseconds(700));
    if (auto r = sys_.openThroughExplorer(path, false); !r) return fail(r.error());
    return std::string("Restarting");
  }
  return fail("Unknown action");
}

result<std::string> appCatalog::killExe(const std::string& exe) {
  auto pids = exePids(exe);
  if (pids.empty()) return fail("Not running");
  int ended = 0;
  onceLog logged("app: ");  // each cause once per request
  for (uint32_t pid : pids) {
    auto done = sys_.terminate(pid);
    if (done) {
      ended++;
      continue;
    }
    // The system host may end what this agent is not allowed to.
    if (n_.host->hostKill(pid, exe)) {
      ended++;
    } else {
      logged.note("end " + logQuoted(exe), "(" + std::to_string(pid) + ")", done.error());
    }
  }
  if (ended == 0) return fail("Couldn’t end the task (administrator permission required)");
  return std::string("Task ended");
}

}  // namespace kv
