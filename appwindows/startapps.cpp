#include "appwindows/startapps.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/quoted.h"
#include "base/trim.h"

namespace kv {

namespace {

std::string lastPathElement(std::string_view p) {
  auto cut = p.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

std::string withoutExe(std::string s) {
  if (asciiLower(s).ends_with(".exe")) s.resize(s.size() - 4);
  return s;
}

}  // namespace

json startAppJSON(const startApp& a) { return json{{"name", a.name}, {"id", a.id}}; }

result<std::vector<startApp>> parseStartApps(std::string_view text) {
  auto j = parseJSON(trimSpace(text));
  if (!j) return fail(j.error());
  // A Start menu with one app comes back as that one object.
  json list = j->is_object() ? json::array({*j}) : *j;
  if (!list.is_array()) return fail("not a list");
  std::vector<startApp> out;
  std::set<std::string> seen;
  for (const auto& e : list) {
    if (!e.is_object()) return fail("not a list of apps");
    std::string name = getString(e, "Name"), id = getString(e, "AppID");
    if (id.empty() || seen.contains(id)) continue;
    std::string lname = unicodeLower(name), lid = asciiLower(id);
    if (lname.find("uninstall") != std::string::npos || lname.find("kaldır") != std::string::npos ||
        lid.ends_with(".url") || lid.ends_with(".chm")) {
      continue;
    }
    seen.insert(id);
    out.push_back(startApp{std::move(name), std::move(id)});
  }
  return out;
}

std::string startExeKey(std::string_view exe) {
  std::string k = withoutExe(asciiLower(exe));
  if (auto dot = k.rfind('.'); dot != std::string::npos) k = k.substr(dot + 1);
  k = compactStartName(k);
  if (k.ends_with("app")) k.resize(k.size() - 3);
  return k;
}

std::string packageKey(std::string_view appId) {
  std::string_view p = appId.substr(0, appId.find('!'));
  p = p.substr(0, p.find('_'));
  if (auto dot = p.rfind('.'); dot != std::string_view::npos) p = p.substr(dot + 1);
  std::string k = compactStartName(p);
  if (k.starts_with("windows")) k = k.substr(7);
  return k;
}

std::optional<startApp> rememberedEntry(const std::vector<startApp>& list, std::string_view exe,
                                        std::string_view storedId) {
  const std::string key = startExeKey(exe);
  const std::string lexe = asciiLower(exe);
  std::optional<startApp> match;
  int matches = 0;
  for (const auto& e : list) {
    if (!storedId.empty() && e.id == storedId) return e;
    bool m;
    if (e.id.find('!') != std::string::npos) {
      std::string pk = packageKey(e.id);
      m = !pk.empty() && pk == key;
    } else {
      m = asciiLower(lastPathElement(e.id)) == lexe;
    }
    if (m && matches++ == 0) match = e;
  }
  if (matches != 1) return std::nullopt;
  return match;
}

knownFolders knownFoldersFromEnvironment() {
  std::string root = envOr("SystemRoot");
  auto under = [&](const char* sub) { return root.empty() ? std::string() : root + "\\" + sub; };
  knownFolders k;
  auto put = [&](const char* guid, std::string dir) {
    if (!dir.empty()) k[guid] = std::move(dir);
  };
  put("{6D809377-6AF0-444B-8957-A3773F02200E}", envOr("ProgramFiles"));
  put("{7C5A40EF-A0FB-4BFC-874A-C0F2E0B9FA8E}", envOr("ProgramFiles(x86)"));
  put("{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}", under("System32"));
  put("{F38BF404-1D43-42F2-9305-67DE0B28FC23}", root);
  put("{D65231B0-B2F1-4857-A4CE-A8E7C6EA7D27}", under("SysWOW64"));
  return k;
}

std::string resolveKnownPath(std::string_view path, const knownFolders& folders) {
  if (!path.starts_with('{')) return std::string(path);
  auto close = path.find('}', 1);
  if (close == std::string_view::npos) return std::string(path);
  std::string guid;
  for (char c : path.substr(0, close + 1)) guid += asciiUpper(c);
  auto it = folders.find(guid);
  if (it == folders.end()) return std::string(path);
  std::string dir = it->second;
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  std::string_view rest = path.substr(close + 1);
  while (!rest.empty() && (rest.front() == '\\' || rest.front() == '/')) rest.remove_prefix(1);
  return rest.empty() ? dir : dir + "\\" + std::string(rest);
}

json trayAppJSON(const trayApp& a) {
  return json{{"exe", a.exe}, {"name", a.name}, {"path", a.path}, {"promoted", a.promoted}};
}

std::vector<trayApp> buildTrayApps(const std::vector<trayEntry>& entries, const std::set<std::string>& running,
                                   const knownFolders& folders,
                                   const std::function<std::string(const std::string& path)>& describe) {
  std::vector<trayApp> out;
  std::set<std::string> listed;
  for (const auto& e : entries) {
    std::string exe = asciiLower(lastPathElement(e.executablePath));
    if (exe.empty() || listed.contains(exe) || !running.contains(exe) || exe == "explorer.exe" || ownProgramExe(exe)) {
      continue;
    }
    listed.insert(exe);
    trayApp a;
    a.exe = exe;
    a.path = resolveKnownPath(e.executablePath, folders);
    a.promoted = e.isPromoted == 1;
    a.name = describe ? describe(a.path) : "";
    if (a.name.empty()) {
      std::string_view tip = e.initialTooltip;
      a.name = std::string(trimSpace(tip.substr(0, tip.find('\n'))));
    }
    if (a.name.empty()) {
      std::string last = lastPathElement(a.path);
      auto dot = last.rfind('.');
      a.name = dot == std::string::npos ? last : last.substr(0, dot);
    }
    out.push_back(std::move(a));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const trayApp& x, const trayApp& y) { return asciiLower(x.name) < asciiLower(y.name); });
  return out;
}

// ---- The Start menu.

startMenu::startMenu(appCatalog& catalog, Clock& clock, std::filesystem::path settings, knownFolders folders)
    : catalog_(catalog),
      clock_(clock),
      targetsFile_(std::move(settings) / "windows-start-targets.json"),
      folders_(std::move(folders)) {}

std::optional<std::vector<startApp>> startMenu::startApps() {
  std::lock_guard lk(appsMu_);
  if (apps_ && clock_.now() - appsAt_ < cacheFor) return apps_;
  auto out = catalog_.system().queryStartApps();
  if (!out) return apps_;
  auto list = parseStartApps(*out);
  if (!list) return apps_;
  apps_ = std::move(*list);
  appsAt_ = clock_.now();
  return apps_;
}

result<void> startMenu::startShellApp(const std::string& id) {
  if (auto r = catalog_.system().openThroughExplorer("shell:AppsFolder\\" + id, true); !r) return r;
  logf("app: started %s", logQuoted(id).c_str());
  return {};
}

std::string startMenu::appWindowFor(const std::string& family, const std::string& exe, const std::string& compact) {
  auto scan = catalog_.scanner().scanAppWindows("*", false);
  std::vector<const appWindow*> candidates;
  for (const auto& w : scan.windows) {
    if (w.Kind == "win" && w.Owner == 0 && !w.Exe.empty() && !helperProcess(w.Exe)) candidates.push_back(&w);
  }
  if (!family.empty()) {
    for (auto* w : candidates) {
      if (asciiLower(catalog_.packageFamily(w->Pid)) == asciiLower(family)) return w->Exe;
    }
  }
  if (!exe.empty()) {
    for (auto* w : candidates) {
      if (asciiLower(w->Exe) == asciiLower(exe)) return w->Exe;
    }
  }
  if (!compact.empty()) {
    for (auto* w : candidates) {
      if (compactStartName(withoutExe(w->Exe)) == compact || compactStartName(w->Title) == compact) return w->Exe;
    }
  }
  return "";
}

result<std::string> startMenu::launchStartApp(const std::string& id) {
  auto list = startApps();
  const startApp* entry = nullptr;
  if (list) {
    for (const auto& e : *list) {
      if (e.id == id) entry = &e;
    }
  }
  if (!entry || id.empty()) return fail("App not found");
  const std::string name = entry->name;

  std::set<hwnd_t> before;
  for (const auto& w : catalog_.scanner().scanAppWindows("*", false).windows) before.insert(w.ID);
  if (auto r = startShellApp(id); !r) return fail(r.error());

  const auto bang = id.find('!');
  const std::string family = bang == std::string::npos ? "" : id.substr(0, bang);
  const std::string exe = asciiLower(id).ends_with(".exe") ? lastPathElement(id) : "";
  const std::string compact = compactStartName(name);
  const bool byForeground = family.empty() && exe.empty();

  const steadyTime until = clock_.now() + launchWait;
  std::string lastForeground;
  while (clock_.now() < until) {
    if (!clock_.sleepFor(std::chrono::milliseconds(300))) break;
    if (std::string found = appWindowFor(family, exe, compact); !found.empty()) {
      rememberStartTarget(found, id);
      return found;
    }
    if (byForeground) {
      // The same new app in front on two passes in a row is the one started.
      std::string fg = catalog_.scanner().newForegroundApp("\x01", before, false);
      if (!fg.empty() && !helperProcess(fg) && fg == lastForeground) {
        rememberStartTarget(fg, id);
        return fg;
      }
      lastForeground = fg;
    }
  }
  return std::string();
}

std::map<std::string, std::string> startMenu::readTargetsLocked() {
  std::map<std::string, std::string> out;
  auto text = readFile(targetsFile_, 4 << 20);
  if (!text) return out;
  auto j = parseJSON(*text);
  if (!j || !j->is_object()) {
    // The next target remembered replaces the file: keep what it held.
    keepDamagedCopy(targetsFile_, j ? "not an object" : j.error().msg);
    return out;
  }
  for (const auto& [k, v] : j->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

std::map<std::string, std::string> startMenu::startTargets() {
  std::lock_guard lk(targetsMu_);
  return readTargetsLocked();
}

void startMenu::rememberStartTarget(const std::string& exeName, const std::string& id) {
  const std::string exe = asciiLower(exeName);
  std::lock_guard lk(targetsMu_);
  auto t = readTargetsLocked();
  if (auto it = t.find(exe); it != t.end() && it->second == id) return;
  t[exe] = id;
  json j = json::object();
  for (const auto& [k, v] : t) j[k] = v;
  (void)writeFileAtomic(targetsFile_, dumpJSON(j));
}

bool startMenu::startRememberedApp(const std::string& exe) {
  std::string stored;
  {
    std::lock_guard lk(targetsMu_);
    auto t = readTargetsLocked();
    if (auto it = t.find(exe); it != t.end()) stored = it->second;
  }
  auto list = startApps();
  if (!list) return false;
  auto e = rememberedEntry(*list, exe, stored);
  return e && startShellApp(e->id).has_value();
}

// ---- The notification area.

std::set<std::string> startMenu::runningExeNames() {
  std::set<std::string> out;
  for (const auto& p : catalog_.system().processes()) out.insert(asciiLower(p.exe));
  return out;
}

std::vector<trayApp> startMenu::trayApps() {
  auto entries = catalog_.system().trayEntries();
  if (!entries) return {};
  return buildTrayApps(*entries, runningExeNames(), folders_,
                       [this](const std::string& path) { return catalog_.exeDescription(path); });
}

result<std::string> startMenu::trayOpen(const std::string& exeName) {
  const std::string exe = asciiLower(exeName);
  std::optional<trayApp> entry;
  for (auto& a : trayApps()) {
    if (a.exe == exe) entry = a;
  }
  if (!entry) return fail("This app isn’t in the system tray");
  std::string path = catalog_.anyProcessPath(exe);
  if (path.empty()) path = entry->path;
  if (auto r = catalog_.system().openThroughExplorer(path, false); !r) return fail(r.error());
  const steadyTime until = clock_.now() + trayWait;
  while (clock_.now() < until) {
    if (!clock_.sleepFor(std::chrono::milliseconds(300))) break;
    for (const auto& w : catalog_.scanner().scanAppWindows(exe, false).windows) {
      if (w.Kind == "win" && w.Owner == 0) return exe;
    }
  }
  return exe;
}

}  // namespace kv
