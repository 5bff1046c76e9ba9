#include "upkeep/autostart.h"

#include <system_error>

#include "base/ascii.h"
#include "base/files.h"
#include "base/log.h"
#include "base/pathtext.h"
#include "base/trim.h"
#include "upkeep/cleanup.h"

namespace kv {

std::string runCommandFor(const std::filesystem::path& exe) { return "\"" + pathUtf8(exe) + "\" --background"; }

namespace {

std::string comparable(std::string s) {
  for (auto& c : s)
    if (c == '/') c = '\\';
  return asciiLower(s);
}

}  // namespace

bool commandNames(const std::string& command, const std::filesystem::path& exe) {
  std::string s(trimSpace(command));
  std::string named;
  if (s.starts_with('"')) {
    auto close = s.find('"', 1);
    if (close == std::string::npos) return false;
    named = s.substr(1, close - 1);
  } else {
    named = s.substr(0, s.find_first_of(" \t"));
  }
  std::string self = pathUtf8(exe);
  return !self.empty() && comparable(named) == comparable(self);
}

bool autostart::getAutostart() {
  auto current = reg_->readString(runKeyPath, runValueName);
  if (current) {
    return commandNames(*current, self_()) && approvedEnabled(reg_->readBinary(approvedRunPath, runValueName));
  }
  if (!reg_->readString(runKeyPath, oldRunValueName)) return false;
  // The switch the user turned off in Task Manager stays off.
  if (!approvedEnabled(reg_->readBinary(approvedRunPath, oldRunValueName))) return false;
  return setAutostart(true).has_value();
}

result<void> autostart::setAutostart(bool on) {
  if (!on) {
    (void)reg_->deleteValue(runKeyPath, oldRunValueName);
    return reg_->deleteValue(runKeyPath, runValueName);
  }
  std::filesystem::path exe = self_();
  if (exe.empty()) return fail("can't find the program's own file");
  if (auto w = reg_->writeString(runKeyPath, runValueName, runCommandFor(exe)); !w) return w;
  (void)reg_->deleteValue(runKeyPath, oldRunValueName);
  // A switch left off would keep Windows from starting it all the same.
  if (!approvedEnabled(reg_->readBinary(approvedRunPath, runValueName)))
    return reg_->writeBinary(approvedRunPath, runValueName, approvedBytes(true, 0));
  return {};
}

bool installedCopy(const std::filesystem::path& exe, const std::filesystem::path& programDir) {
  return !programDir.empty() && samePlace(exe, programDir / "Kelvara.exe");
}

void firstRunSetup(autostart& a, const std::filesystem::path& dir, bool testCopy, bool installed) {
  std::error_code ec;
  if (testCopy || !installed || std::filesystem::exists(dir / firstRunMarker, ec)) return;
  if (!a.getAutostart()) {
    if (auto r = a.setAutostart(true); !r) {
      logf("first run: autostart: %s", r.error().msg.c_str());
      return;
    }
    logf("first run: starts with the computer from now on");
  }
  std::filesystem::create_directories(dir, ec);
  (void)writeFileAtomic(dir / firstRunMarker, "1\n", 0644);
}

void registerUninstaller(registry& reg, const std::filesystem::path& exe, const std::string& version) {
  if (exe.empty()) return;
  std::string path = pathUtf8(exe);
  (void)reg.writeString(uninstallKeyPath, "DisplayName", "Kelvara");
  (void)reg.writeString(uninstallKeyPath, "DisplayVersion", version);
  (void)reg.writeString(uninstallKeyPath, "Publisher", "Ostrel Group Ltd");
  (void)reg.writeString(uninstallKeyPath, "DisplayIcon", path);
  (void)reg.writeString(uninstallKeyPath, "InstallLocation", pathUtf8(exe.parent_path()));
  (void)reg.writeString(uninstallKeyPath, "UninstallString", "\"" + path + "\" --uninstall");
  (void)reg.writeDword(uninstallKeyPath, "NoModify", 1);
  (void)reg.writeDword(uninstallKeyPath, "NoRepair", 1);
}

void registerAtStart(registry& reg, const std::filesystem::path& exe, const std::filesystem::path& programDir,
                     const std::string& version) {
  if (installedCopy(exe, programDir)) registerUninstaller(reg, exe, version);
}

}  // namespace kv
