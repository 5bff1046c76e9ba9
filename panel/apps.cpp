#include "panel/apps.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/ascii.h"
#include "base/files.h"
#include "base/log.h"
#include "base/scope.h"
#include "base/trim.h"
#include "core/app.h"
#include "core/config.h"
#include "panel/remote_ui.h"

namespace kv {

namespace {

struct labelRow {
  std::string_view base, label;
};

constexpr std::array<labelRow, 22> labelTable{{
    {"chrome", "Chrome"},
    {"msedge", "Edge"},
    {"explorer", "File Explorer"},
    {"afterfx", "After Effects"},
    {"photoshop", "Photoshop"},
    {"code", "VS Code"},
    {"claude", "Claude"},
    {"clawdesk", "ClawDesk"},
    {"firefox", "Firefox"},
    {"notepad", "Notepad"},
    {"excel", "Excel"},
    {"winword", "Word"},
    {"powerpnt", "PowerPoint"},
    {"fl64", "FL Studio"},
    {"obs64", "OBS"},
    {"microsoft.media.player", "Media Player"},
    {"photos", "Photos"},
    {"vlc", "VLC"},
    {"systemsettings", "Settings"},
    {"securityhealthhost", "Windows Security"},
    {"windowsterminal", "Terminal"},
    {"applicationframehost", "Windows App"},
}};

constexpr std::string_view windowsSuffix = " (Windows)";

bool pseudoApp(std::string_view name) { return name == trayApp || name == noticesApp; }

// Windows' own helpers that stand in front of other apps' windows.
bool neverRecent(std::string_view exe) {
  for (std::string_view s : {"", "*", "explorer.exe", "openwith.exe", "credentialuibroker.exe",
                             "applicationframehost.exe", trayApp, noticesApp})
    if (exe == s) return true;
  return false;
}

std::string stripWindowsSuffix(std::string label) {
  if (label.ends_with(windowsSuffix)) label.resize(label.size() - windowsSuffix.size());
  return label;
}

std::string exeOf(const json& obj) {
  auto it = obj.find("exe");
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::function<std::string(const std::string&)> appLabelsOf(panelApps& apps) {
  return [&apps](const std::string& exe) { return apps.appLabel(exe); };
}

std::string canonicalRemoteApp(std::string_view name) {
  std::string n = asciiLower(trimSpace(name));
  if (n == "adobe premiere pro") n += ".exe";
  return n;
}

bool hasForbiddenAppChar(std::string_view name) { return name.find_first_of("\\/:*,") != std::string_view::npos; }

std::string windowsAppLabel(std::string_view name, const std::function<std::string(const std::string&)>& learned) {
  if (name == trayApp) return "Windows System Tray";
  if (name == noticesApp) return "Windows Notifications";
  std::string base = asciiLower(name);
  if (base.size() > 3 && base.ends_with(".exe")) base.resize(base.size() - 4);
  if (base == "*") return "Windows";
  if (base.starts_with("adobe premiere pro")) return "Premiere Pro (Windows)";
  std::string label;
  for (auto& row : labelTable)
    if (row.base == base) label = row.label;
  if (label.empty() && learned) label = learned(base + ".exe");
  if (label.empty()) {
    // A list of the Mac's without "exe" brings a name with nothing in it.
    label = base.empty() ? "App" : base;
    label[0] = asciiUpper(label[0]);
  }
  return label + std::string(windowsSuffix);
}

std::string plainAppLabel(std::string_view name, const std::function<std::string(const std::string&)>& learned) {
  return stripWindowsSuffix(windowsAppLabel(name, learned));
}

std::vector<std::string> appSetEntries(std::string_view set) {
  std::vector<std::string> out;
  while (true) {
    auto comma = set.find(',');
    auto part = set.substr(0, comma);
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  return out;
}

std::string joinAppSet(const std::vector<std::string>& entries) {
  std::string out;
  for (auto& e : entries) {
    if (!out.empty()) out += ',';
    out += e;
  }
  return out;
}

std::string appSetWithout(std::string_view set, std::string_view exe) {
  auto entries = appSetEntries(set);
  std::erase(entries, std::string(exe));
  return joinAppSet(entries);
}

std::string appSetWith(std::string_view set, std::string_view exe) {
  auto entries = appSetEntries(set);
  if (std::find(entries.begin(), entries.end(), exe) != entries.end()) return std::string(set);
  if (set.empty() || set == "*") return std::string(exe);
  return std::string(set) + "," + std::string(exe);
}

// ---- Recent apps.

void to_json(json& j, const recentApp& r) {
  j = json::object();
  j["exe"] = r.exe;
  j["label"] = r.label;
  putOmitEmpty(j, "id", r.id);
  j["at"] = r.at;
}

std::filesystem::path recentFile() { return configDir() / "recent-apps.json"; }

std::mutex& recentMu() {
  static std::mutex mu;
  return mu;
}

std::vector<recentApp> loadRecent(const std::filesystem::path& file) {
  auto text = readFile(file, 1 << 20);
  if (!text) return {};
  auto j = parseJSON(*text);
  if (!j || !j->is_array()) {
    // The next app noted replaces the file: keep what it held.
    keepDamagedCopy(file, j ? "not a list" : j.error().msg);
    return {};
  }
  std::vector<recentApp> out;
  for (auto& e : *j) {
    if (!e.is_object()) return {};
    recentApp r;
    readString(e, "exe", r.exe);
    readString(e, "label", r.label);
    readString(e, "id", r.id);
    readInt(e, "at", r.at);
    out.push_back(std::move(r));
  }
  return out;
}

void noteRecent(const std::string& exeName, const std::string& id, long long now,
                const std::function<std::string(const std::string&)>& learned, const std::filesystem::path& file) {
  std::string exe = asciiLower(exeName);
  if (neverRecent(exe)) return;
  std::lock_guard lk(recentMu());
  auto old = loadRecent(file);
  recentApp fresh{exe, plainAppLabel(exe, learned), id, now};
  std::vector<recentApp> list{fresh};
  for (auto& r : old) {
    if (r.exe == exe) {
      if (list[0].id.empty()) list[0].id = r.id;
      continue;
    }
    list.push_back(r);
  }
  if (list.size() > recentLimit) list.resize(recentLimit);
  json arr = json::array();
  for (auto& r : list) arr.push_back(r);
  (void)writeFileAtomic(file, dumpJSON(arr));  // a failure is logged there
}

// ---- Showing apps.

void remoteApp(App& app, remoteFeatureState& state, panelApps& apps, const std::string& rawName) {
  std::string name = canonicalRemoteApp(rawName);
  scopeExit recent([&] { noteRecent(name, "", app.clock().unixSeconds(), appLabelsOf(apps)); });
  const appSnapshot now = app.snapshot();
  if (now.addr.empty() || now.mode == "offline") {
    state.setMsg("The other computer is offline.");
    return;
  }
  if (name != "*" && apps.nativeGame(name).empty() && !pseudoApp(name)) {
    // Only to learn the app's name; the answer's picture is not needed here.
    if (auto r = app.requestPeer("icon", json{{"exe", name}}, true)) {
      auto j = parseJSON(*r);
      if (j && j->is_object()) {
        std::string label = getString(*j, "name");
        if (!label.empty()) apps.rememberAppLabel(name, label, false);
      }
    }
  }
  state.setMsg("Couldn’t open: Connecting from this computer isn’t supported");
}

void startRemoteApp(App& app, std::shared_ptr<remoteFeatureState> state, std::shared_ptr<panelApps> apps,
                    const std::string& name) {
  app.messageTasks().spawn(
      [&app, state = std::move(state), apps = std::move(apps), name] { remoteApp(app, *state, *apps, name); });
}

void openOnMac(App& app, const std::shared_ptr<remoteFeatureState>& state, const std::shared_ptr<panelApps>& apps,
               const std::string& exeName) {
  // These names come from the Mac's answers: they pass the same test as
  // names typed in the panel, and a wildcard is never one of them.
  std::string exe = canonicalRemoteApp(exeName);
  if (exe.empty() || hasForbiddenAppChar(exe)) {
    logf("app: not showing %s: not an app name", exeName.c_str());
    return;
  }
  state->editAppSet([&exe](std::string& set) { set = appSetWith(set, exe); });
  startRemoteApp(app, state, apps, exe);
}

result<std::string> uiRemoteApp(App& app, const std::shared_ptr<remoteFeatureState>& state,
                                const std::shared_ptr<panelApps>& apps, const actionValues& v) {
  std::string name = canonicalRemoteApp(valueOf(v, "app"));
  if (name.empty() || (name != "*" && hasForbiddenAppChar(name))) return fail("Invalid app name");
  bool add = valueOf(v, "add") == "1";
  std::vector<std::string> list;
  std::string old;

  if (name == "*") {
    auto reply = app.requestPeer("apps", json::object(), true);
    if (!reply) return fail("Couldn’t get the list");
    std::vector<std::string> listed;
    if (auto j = parseJSON(*reply); j && j->is_array())
      for (auto& e : *j) listed.push_back(e.is_object() ? exeOf(e) : std::string());
    old = state->editAppSet([&](std::string& set) {
      std::vector<std::string> seen;
      for (auto& e : appSetEntries(set)) {
        if (e == "*") continue;
        list.push_back(e);
        seen.push_back(e);
      }
      bool appended = false;
      for (auto& raw : listed) {
        std::string exe = canonicalRemoteApp(raw);
        if (exe.empty() || hasForbiddenAppChar(exe) || std::find(seen.begin(), seen.end(), exe) != seen.end()) continue;
        list.push_back(exe);
        seen.push_back(exe);
        appended = true;
      }
      // Every app the Mac lists was already shown: window mode goes off.
      if (!appended && !listed.empty()) list.clear();
      set = joinAppSet(list);
    });
  } else if (valueOf(v, "close") == "1" || valueOf(v, "remove") == "1") {
    state->editAppSet([&name](std::string& set) { set = appSetWithout(set, name); });
    return std::string();
  } else {
    old = state->editAppSet([&](std::string& set) {
      bool found = false;
      for (auto& e : appSetEntries(set)) {
        if (e == "*") continue;
        if (e == name) {
          found = true;
          if (!add) continue;  // a second request for the same app takes it away
        }
        list.push_back(e);
      }
      if (!found) list.push_back(name);
      set = joinAppSet(list);
    });
  }

  auto before = appSetEntries(old);
  for (auto& e : list) {
    bool wasShown = std::find(before.begin(), before.end(), e) != before.end();
    if (!wasShown || (e == name && add)) startRemoteApp(app, state, apps, e);
  }
  if (list.empty()) return std::string("Window mode turned off");
  return std::string();
}

}  // namespace kv
