#include "panel/startup_entries.h"

#include <algorithm>
#include <cctype>

#include "base/ascii.h"
#include "base/env.h"
#include "base/log.h"
#include "base/trim.h"

namespace kv {

void to_json(json& j, const startupEntry& e) {
  j = json{{"name", e.Name},       {"command", e.Command}, {"source", e.Source},
           {"enabled", e.Enabled}, {"exe", e.Exe},         {"canEdit", e.CanEdit}};
}

void from_json(const json& j, startupEntry& e) {
  readString(j, "name", e.Name);
  readString(j, "command", e.Command);
  readString(j, "source", e.Source);
  readBool(j, "enabled", e.Enabled);
  readString(j, "exe", e.Exe);
  readBool(j, "canEdit", e.CanEdit);
}

void to_json(json& j, const serviceEntry& e) {
  j = json{{"name", e.Name}, {"display", e.Display}, {"state", e.State}, {"pid", e.PID}};
}

void from_json(const json& j, serviceEntry& e) {
  readString(j, "name", e.Name);
  readString(j, "display", e.Display);
  readString(j, "state", e.State);
  long long pid = 0;
  if (readInt(j, "pid", pid) && pid >= 0 && pid <= 0xffffffffLL) e.PID = static_cast<uint32_t>(pid);
}

namespace {

// The file name without its last extension.
std::string stem(const std::string& file) {
  auto dot = file.rfind('.');
  return dot == std::string::npos ? file : file.substr(0, dot);
}

bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

template <class T>
void sortByLowerName(std::vector<T>& list, std::string T::*field) {
  std::stable_sort(list.begin(), list.end(),
                   [field](const T& a, const T& b) { return asciiLower(a.*field) < asciiLower(b.*field); });
}

}  // namespace

namespace {

// What was read, or nothing with the failure logged: the list shows what
// could be read, as it always has.
template <class T>
std::optional<T> readOrLog(result<std::optional<T>> r) {
  if (r) return std::move(*r);
  logf("startup entries: %s", r.error().msg.c_str());
  return std::nullopt;
}

}  // namespace

bool approvedState(startupSystem& sys, regRoot root, const std::string& keyPath, const std::string& name) {
  return approvedEnabled(readOrLog(sys.binaryValue(root, keyPath, name)));
}

std::string expandDollarEnv(std::string_view s, const envLookup& env) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    std::string name;
    size_t next = i + 1;
    if (s[next] == '{') {
      auto close = s.find('}', next);
      if (close == std::string_view::npos) {
        // An unclosed "${" is dropped, as shells that read it as bad syntax do.
        i = next;
        continue;
      }
      name = std::string(s.substr(next + 1, close - next - 1));
      i = close;
    } else {
      size_t e = next;
      while (e < s.size() && nameChar(s[e])) e++;
      if (e == next) {
        out += '$';
        continue;
      }
      name = std::string(s.substr(next, e - next));
      i = e - 1;
    }
    if (name.empty()) continue;
    if (auto v = env(name)) out += *v;
  }
  return out;
}

std::string exeOfCommand(std::string_view command, const envLookup& env) {
  std::string s(trimSpace(expandDollarEnv(command, env)));
  if (s.starts_with('"')) {
    auto close = s.find('"', 1);
    if (close != std::string::npos) return s.substr(1, close - 1);
  }
  auto at = asciiLower(s).find(".exe");
  if (at != std::string::npos) return s.substr(0, at + 4);
  auto end = s.find_first_of(" \t\r\n\v\f");
  return s.substr(0, end);
}

std::string exeOfCommand(std::string_view command) {
  return exeOfCommand(command, [](const std::string& n) { return getEnv(n.c_str()); });
}

std::string baseName(std::string_view path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  auto cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string startupLabel(startupSystem& sys, const std::string& name, const std::string& exe) {
  if (exe.empty()) return name;
  std::string d = sys.runningDescription(asciiLower(exe));
  return d.empty() ? name : d;
}

std::vector<startupEntry> startupEntries(startupSystem& sys) {
  std::vector<startupEntry> out;
  for (auto [root, word] : {std::pair{regRoot::currentUser, "user"}, std::pair{regRoot::localMachine, "machine"}}) {
    auto values = readOrLog(sys.runValues(root));
    if (!values) continue;
    for (auto& v : *values) {
      if (!v.text) continue;
      startupEntry e;
      e.Name = v.name;
      e.Command = *v.text;
      e.Source = word;
      e.Exe = baseName(exeOfCommand(*v.text));
      e.Enabled = approvedState(sys, root, approvedRunPath, v.name);
      e.CanEdit = root == regRoot::currentUser;
      out.push_back(std::move(e));
    }
  }
  for (auto [all, word] : {std::pair{false, "folder"}, std::pair{true, "folder-all"}}) {
    auto files = readOrLog(sys.folderFiles(all));
    if (!files) continue;
    std::string dir = sys.folderPath(all);
    for (auto& f : *files) {
      if (asciiLower(f) == "desktop.ini") continue;
      startupEntry e;
      e.Name = stem(f);
      e.Command = dir + "\\" + f;
      e.Source = word;
      e.Enabled = approvedState(sys, all ? regRoot::localMachine : regRoot::currentUser, approvedFolderPath, f);
      e.CanEdit = !all;
      out.push_back(std::move(e));
    }
  }
  for (auto& e : out)
    if (!e.Exe.empty()) e.Name = startupLabel(sys, e.Name, e.Exe);
  sortByLowerName(out, &startupEntry::Name);
  return out;
}

result<void> setStartup(startupSystem& sys, const std::string& name, const std::string& source, bool on) {
  std::string valueName = name;
  const char* key = nullptr;
  if (source == "folder") {
    key = approvedFolderPath;
    if (auto files = readOrLog(sys.folderFiles(false)))
      for (auto& f : *files)
        if (stem(f) == name) valueName = f;
  } else if (source == "user") {
    key = approvedRunPath;
    if (auto values = readOrLog(sys.runValues(regRoot::currentUser))) {
      for (auto& v : *values) {
        if (!v.text) continue;
        if (v.name == name || startupLabel(sys, v.name, baseName(exeOfCommand(*v.text))) == name) {
          valueName = v.name;
          break;
        }
      }
    }
  } else {
    return fail("This entry is for all users and needs administrator permission");
  }
  return sys.writeBinary(key, valueName, approvedBytes(on, on ? 0 : sys.fileTimeNow()));
}

result<void> enumerateGrowing(const std::function<serviceEnumStep(std::vector<unsigned char>&)>& fill, size_t first) {
  std::vector<unsigned char> buf(first);
  // A list that keeps growing faster than we read it still ends: each round
  // takes at least 4 KiB more.
  for (int round = 0; round < 64; round++) {
    auto step = fill(buf);
    if (step.status == serviceEnumStep::ok) return {};
    if (step.status == serviceEnumStep::failed) return fail(step.err);
    buf.assign(std::max(step.needed, buf.size()) + 4096, 0);
  }
  return fail("the service list keeps changing");
}

std::string serviceStateText(uint32_t state) {
  switch (state) {
    case 2:
      return "starting";
    case 3:
      return "stopping";
    case 4:
      return "running";
    case 7:
      return "paused";
    default:
      return "stopped";
  }
}

void sortServices(std::vector<serviceEntry>& list) { sortByLowerName(list, &serviceEntry::Display); }

result<std::vector<serviceEntry>> serviceEntries(serviceSystem& sys) {
  auto list = sys.services();
  if (!list) return list;
  sortServices(*list);
  return list;
}

result<void> openServicesApp(serviceSystem& sys) { return sys.openConsole(); }

}  // namespace kv
