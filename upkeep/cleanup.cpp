#include "upkeep/cleanup.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <system_error>

#include "base/ascii.h"
#include "base/configdir.h"
#include "base/env.h"
#include "base/log.h"
#include "base/pathtext.h"
#include "upkeep/autostart.h"

namespace kv {

std::filesystem::path installDir(const std::string& localAppData) {
  if (localAppData.empty()) return {};
  return std::filesystem::path(localAppData) / "Programs" / "Kelvara";
}

std::filesystem::path localDataDir(const std::string& localAppData) {
  if (localAppData.empty()) return {};
  return std::filesystem::path(localAppData) / "Kelvara";
}

knownPlaces placesOfThisUser() {
  std::string local = envOr("LOCALAPPDATA");
  std::error_code ec;
  std::filesystem::path settings = std::filesystem::absolute(configDir(), ec);
  return knownPlaces{.settings = ec ? configDir() : settings,
                     .testCopy = !envOr("TESMORA_HOME").empty(),
                     .localData = localDataDir(local),
                     .programDir = installDir(local)};
}

namespace {

std::string placeText(const std::filesystem::path& p) {
  std::string s = pathUtf8(p.lexically_normal());
  for (auto& c : s)
    if (c == '\\') c = '/';
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return asciiLower(s);
}

}  // namespace

bool samePlace(const std::filesystem::path& a, const std::filesystem::path& b) {
  return !a.empty() && !b.empty() && placeText(a) == placeText(b);
}

std::vector<std::string> cleanupPaths(const std::filesystem::path& exe, const knownPlaces& k) {
  if (k.testCopy) return {pathUtf8(k.settings)};
  std::vector<std::string> out{pathUtf8(exe), pathUtf8(k.settings)};
  if (!k.localData.empty()) out.push_back(pathUtf8(k.localData));
  if (!k.programDir.empty() && samePlace(exe.parent_path(), k.programDir)) out.push_back(pathUtf8(k.programDir));
  return out;
}

bool ownSettingsFile(const std::string& name) {
  static constexpr std::array names{
      "config.json",       "config.json.tmp",   "tesmora.log",   "tesmora.log.tmp",    "secret.bin",
      "share-cred.bin",    "sunshine-cred.bin", "protect.key",   "app-labels.json",    "recent-apps.json",
      "registry.json",     "registry.json.tmp", "stopped",       "autostart-default",  "setup.ps1",
      "setup-started.txt", "setup-result.txt",  "local-display", "tesmora-update.log", "WebView",
      "crash.txt",
  };
  std::string lower = asciiLower(name);
  for (const char* n : names)
    if (lower == asciiLower(n)) return true;
  return false;
}

namespace {

// Retries a removal that fails (a file still held open) a few times.
bool removeWithRetries(const std::filesystem::path& p, cleanupSystem& sys, Clock& clock) {
  for (int attempt = 1; attempt <= removeAttempts; attempt++) {
    if (sys.removeTree(p)) return true;
    if (attempt < removeAttempts) clock.sleepFor(removePause);
  }
  return false;
}

// What a handed path may be: one of the known places, else nothing.
enum class placeKind { refused, program, settings, otherFolder };

placeKind classify(const std::filesystem::path& p, const knownPlaces& k, cleanupSystem& sys) {
  if (!p.is_absolute()) return placeKind::refused;
  if (samePlace(p, k.settings)) return placeKind::settings;
  if (k.testCopy) return placeKind::refused;
  if (samePlace(p, k.localData) || samePlace(p, k.programDir)) return placeKind::otherFolder;
  if (sys.isProgramCopy(p)) return placeKind::program;
  return placeKind::refused;
}

// The program's own files in a test copy's settings folder, listed before
// any goes.
std::vector<std::filesystem::path> ownFilesIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    auto name = it->path().filename().u8string();
    if (ownSettingsFile(std::string(reinterpret_cast<const char*>(name.data()), name.size())))
      out.push_back(it->path());
  }
  return out;
}

}  // namespace

int finishUninstall(const std::vector<std::string>& values, const knownPlaces& places, cleanupSystem& sys,
                    Clock& clock) {
  if (values.size() < 2) return 0;
  long long pid = 0;
  const std::string& v = values[0];
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), pid);
  if (ec == std::errc() && end == v.data() + v.size() && pid > 0) sys.waitForProcess(pid, agentExitLimit);

  for (std::size_t i = 1; i < values.size(); i++) {
    std::filesystem::path p(reinterpret_cast<const char8_t*>(values[i].c_str()));
    switch (classify(p, places, sys)) {
      case placeKind::refused:
        logf("uninstall: not removing %s: not one of the program's places", values[i].c_str());
        break;
      case placeKind::settings:
        if (places.testCopy) {
          for (const auto& own : ownFilesIn(p)) (void)removeWithRetries(own, sys, clock);
          break;
        }
        [[fallthrough]];
      case placeKind::program:
      case placeKind::otherFolder:
        (void)removeWithRetries(p, sys, clock);
        break;
    }
  }
  return 0;
}

bool sameBytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(a, ec)) || !fs::is_regular_file(fs::symlink_status(b, ec))) return false;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
  return true;
}

}  // namespace kv

namespace kv {

namespace {

class systemCleanupParts final : public cleanupSystem {
 public:
  explicit systemCleanupParts(std::filesystem::path self) : self_(std::move(self)) {}
  void waitForProcess(long long pid, std::chrono::milliseconds limit) override { waitForProcessEnd(pid, limit); }
  result<void> removeTree(const std::filesystem::path& p) override { return removeTreeNoFollow(p); }
  bool isProgramCopy(const std::filesystem::path& p) override { return sameBytes(p, self_); }

 private:
  std::filesystem::path self_;
};

}  // namespace

std::unique_ptr<cleanupSystem> systemCleanup(std::filesystem::path self) {
  return std::make_unique<systemCleanupParts>(std::move(self));
}

result<void> startUninstallCleanup(const cleanupNeeds& n) {
  namespace fs = std::filesystem;
  if (n.exe.empty()) return fail("can't find the program's own file");
  fs::path runner = n.tempDir / ("Kelvara-remove-" + n.uniqueTag + ".exe");
  if (auto c = n.copyFile(n.exe, runner); !c) return fail(wrapErr("cleanup copy", c.error()));
  std::error_code ec;
  if (!sameBytes(runner, n.exe)) {
    fs::remove(runner, ec);
    return fail("cleanup copy: the copy does not match the program");
  }
  std::vector<std::string> args{"--uninstall-finish", std::to_string(n.pid)};
  for (auto& p : cleanupPaths(n.exe, n.places)) args.push_back(std::move(p));
  if (auto s = n.startRunner(runner, args, n.tempDir); !s) {
    fs::remove(runner, ec);
    return fail(wrapErr("cleanup runner", s.error()));
  }

  if (n.reg) (void)n.reg->deleteKey(uninstallKeyPath);
  if (!n.shortcut.empty()) fs::remove(n.shortcut, ec);
  (void)removeTreeNoFollow(n.tempDir / "Tesmora Drop");
  fs::path dir = n.exe.parent_path();
  std::vector<fs::path> plans;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto name = it->path().filename().u8string();
    if (std::string_view(reinterpret_cast<const char*>(name.data()), name.size()).starts_with(".tesmora-update-"))
      plans.push_back(it->path());
  }
  for (const auto& p : plans) (void)removeTreeNoFollow(p);
  return {};
}

}  // namespace kv
