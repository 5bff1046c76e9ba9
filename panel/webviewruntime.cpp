#include "panel/webviewruntime.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace kv {
namespace {

using runtimeVersion = std::array<unsigned long, 4>;

// "120.0.2210.91": four numbers; anything else is no version (and so no
// name to put in a path either).
std::optional<runtimeVersion> parseRuntimeVersion(std::string_view s) {
  runtimeVersion v{};
  for (size_t i = 0; i < v.size(); i++) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 9) return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if ((i + 1 < v.size()) != (dot != std::string_view::npos)) return std::nullopt;
    s.remove_prefix(dot == std::string_view::npos ? s.size() : dot + 1);
  }
  return v;
}

// "C:\Program Files (x86)\Microsoft\EdgeWebView\Application": a drive, then
// named steps. Relative, drive-relative, network and device paths, "." and
// ".." steps, empty steps and characters no file name holds are refused.
bool plainLocalFolder(std::string_view p) {
  if (p.size() < 3) return false;
  char d = p[0];
  if (!((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z')) || p[1] != ':' || p[2] != '\\') return false;
  std::string_view rest = p.substr(3);
  while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
  if (rest.empty()) return true;
  for (;;) {
    auto cut = rest.find('\\');
    std::string_view step = rest.substr(0, cut);
    if (step.empty() || step == "." || step == "..") return false;
    for (unsigned char c : step) {
      if (c < 0x20 || std::string_view("/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    if (step.back() == ' ' || step.back() == '.') return false;  // Windows drops these: another name than it shows
    if (cut == std::string_view::npos) return true;
    rest.remove_prefix(cut + 1);
  }
}

// How far an install got before it gave out, for the error.
enum class gaveOut { noInstall, folderRefused, noVersionFolder, noLibrary };
struct installFailure {
  gaveOut at;
  std::string msg;
};

std::expected<webViewRuntime, installFailure> findRuntimeIn(webViewFacts& facts, webViewScope scope) {
  const char* who = scope == webViewScope::machine ? "for the machine" : "for this user";
  auto folder = facts.installFolder(scope);
  auto failed = [&](gaveOut at, std::string msg) {
    return std::unexpected(installFailure{at, std::string("WebView2 runtime ") + who + ": " + msg});
  };
  if (!folder || folder->empty()) return failed(gaveOut::noInstall, "none installed");
  if (!plainLocalFolder(*folder))
    return failed(gaveOut::folderRefused, "install folder refused (not a plain local path): \"" + *folder + "\"");
  std::string base = *folder;
  while (base.back() == '\\') base.pop_back();

  // The recorded version first, then every other version folder, newest first.
  std::vector<std::pair<runtimeVersion, std::string>> listed;
  for (const auto& name : facts.folders(base)) {
    if (auto v = parseRuntimeVersion(name)) listed.emplace_back(*v, name);
  }
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> order;
  auto recorded = facts.installedVersion(scope);
  std::optional<runtimeVersion> recordedV = recorded ? parseRuntimeVersion(*recorded) : std::nullopt;
  if (recordedV && *recordedV != runtimeVersion{}) order.push_back(*recorded);
  for (const auto& [v, name] : listed) {
    if (v != runtimeVersion{} && std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
  }
  bool anyFolder = false;
  for (const auto& name : order) {
    bool listedHere = std::any_of(listed.begin(), listed.end(), [&](const auto& l) { return l.second == name; });
    anyFolder = anyFolder || listedHere;
    if (!listedHere) continue;
    std::string lib = base + "\\" + name + "\\" + webViewLibraryPath;
    if (facts.isFile(lib)) return webViewRuntime{scope, name, lib};
  }
  if (!anyFolder) {
    std::string want = recordedV ? " (version " + *recorded + ")" : std::string();
    return failed(gaveOut::noVersionFolder, "no version folder" + want + " in " + base);
  }
  return failed(gaveOut::noLibrary, std::string("no ") + webViewLibraryPath + " in any version folder of " + base);
}

}  // namespace

result<webViewRuntime> findWebViewRuntime(webViewFacts& facts) {
  std::optional<installFailure> worst;
  for (auto scope : {webViewScope::machine, webViewScope::user}) {
    auto found = findRuntimeIn(facts, scope);
    if (found) return *found;
    if (!worst || found.error().at > worst->at) worst = found.error();
  }
  if (worst->at == gaveOut::noInstall) return fail("no WebView2 runtime installed");
  return fail(worst->msg);
}

}  // namespace kv
