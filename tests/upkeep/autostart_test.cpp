#include "upkeep/autostart.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/pathtext.h"
#include "tests/core/testutil.h"
#include "tests/upkeep/upkeep_rig.h"

namespace kv {
namespace {

using kv::test::fileThere;
using kv::test::readText;
using kv::testing::tempDir;

const std::filesystem::path self = "C:/Users/me/AppData/Local/Programs/Kelvara/Kelvara.exe";

// Reads pass through; every write fails as a locked-down registry would.
class readOnlyRegistry final : public registry {
 public:
  explicit readOnlyRegistry(std::shared_ptr<registry> r) : r_(std::move(r)) {}
  std::optional<std::string> readString(const std::string& k, const std::string& n) override {
    return r_->readString(k, n);
  }
  std::optional<uint32_t> readDword(const std::string& k, const std::string& n) override { return r_->readDword(k, n); }
  std::optional<std::string> readBinary(const std::string& k, const std::string& n) override {
    return r_->readBinary(k, n);
  }
  bool keyExists(const std::string& k) override { return r_->keyExists(k); }
  result<void> writeString(const std::string&, const std::string&, const std::string&) override { return denied(); }
  result<void> writeDword(const std::string&, const std::string&, uint32_t) override { return denied(); }
  result<void> writeBinary(const std::string&, const std::string&, const std::string&) override { return denied(); }
  result<void> deleteValue(const std::string&, const std::string&) override { return denied(); }
  result<void> deleteKey(const std::string&) override { return denied(); }

 private:
  static result<void> denied() { return fail("Access is denied."); }
  std::shared_ptr<registry> r_;
};

struct autostartRig {
  tempDir dir{"autostart"};
  std::shared_ptr<registry> reg = std::make_shared<jsonRegistry>(dir.path() / "registry.json");
  autostart a{reg, [] { return self; }};
  std::optional<std::string> run(const char* name) { return reg->readString(runKeyPath, name); }
  void disable(const char* name) { ASSERT_TRUE(reg->writeBinary(approvedRunPath, name, approvedBytes(false, 99))); }
};

TEST(Autostart, ReadsOnlyAValueThatStartsThisProgramAndIsSwitchedOn) {
  struct row {
    const char* what;
    std::optional<std::string> kelvara, tesmora;
    const char* disabled;  // a StartupApproved switch left off, or null
    bool on;
    std::optional<std::string> kelvaraAfter;
    bool tesmoraAfter;
  };
  const std::string mine = runCommandFor(self);
  const std::string otherCase = "\"c:\\users\\ME\\appdata\\local\\programs\\kelvara\\KELVARA.EXE\" --background";
  const std::string elsewhere = "\"D:\\Old\\Kelvara.exe\" --background";
  const row rows[] = {
      {"neither", {}, {}, nullptr, false, {}, false},
      {"this program", mine, {}, nullptr, true, mine, false},
      {"this program in other letters", otherCase, {}, nullptr, true, otherCase, false},
      {"another file", elsewhere, {}, nullptr, false, elsewhere, false},
      {"switched off", mine, {}, "Kelvara", false, mine, false},
      {"only the old name", {}, "\"D:\\x.exe\"", nullptr, true, mine, false},
      {"only the old name, switched off", {}, "\"D:\\x.exe\"", "Tesmora", false, {}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    autostartRig rig;
    if (r.kelvara) {
      ASSERT_TRUE(rig.reg->writeString(runKeyPath, "Kelvara", *r.kelvara));
    }
    if (r.tesmora) {
      ASSERT_TRUE(rig.reg->writeString(runKeyPath, "Tesmora", *r.tesmora));
    }
    if (r.disabled) rig.disable(r.disabled);
    EXPECT_EQ(rig.a.getAutostart(), r.on);
    EXPECT_EQ(rig.run("Kelvara"), r.kelvaraAfter);
    EXPECT_EQ(rig.run("Tesmora").has_value(), r.tesmoraAfter);
  }
}

TEST(Autostart, OnClearsASwitchLeftOffAndOffRemovesBothNames) {
  autostartRig rig;
  rig.disable("Kelvara");
  ASSERT_TRUE(rig.reg->writeString(runKeyPath, "Tesmora", "old"));
  ASSERT_TRUE(rig.a.setAutostart(true));
  EXPECT_EQ(rig.run("Kelvara"), "\"" + pathUtf8(self) + "\" --background");
  EXPECT_FALSE(rig.run("Tesmora"));
  EXPECT_TRUE(approvedEnabled(rig.reg->readBinary(approvedRunPath, "Kelvara")));
  EXPECT_TRUE(rig.a.getAutostart());

  ASSERT_TRUE(rig.reg->writeString(runKeyPath, "Tesmora", "old"));
  ASSERT_TRUE(rig.a.setAutostart(false));
  EXPECT_FALSE(rig.run("Kelvara"));
  EXPECT_FALSE(rig.run("Tesmora"));
  // Off again, with nothing left to delete, is no error.
  EXPECT_TRUE(rig.a.setAutostart(false));
  EXPECT_FALSE(rig.a.getAutostart());
}

TEST(FirstRun, TurnsAutostartOnOnceAndNeverUndoesTheUsersChoice) {
  autostartRig rig;
  auto settings = rig.dir.path() / "settings";
  firstRunSetup(rig.a, settings, false, true);
  EXPECT_TRUE(rig.a.getAutostart());
  EXPECT_EQ(readText(settings / "autostart-default"), "1\n");

  // Turned off later in the panel: the next start leaves it off.
  ASSERT_TRUE(rig.a.setAutostart(false));
  firstRunSetup(rig.a, settings, false, true);
  EXPECT_FALSE(rig.a.getAutostart());
}

TEST(FirstRun, AlreadyOnWritesTheMarkerAndLeavesTheValue) {
  autostartRig rig;
  const std::string otherCase = "\"C:/USERS/me/AppData/Local/Programs/Kelvara/Kelvara.exe\" --background";
  ASSERT_TRUE(rig.reg->writeString(runKeyPath, "Kelvara", otherCase));
  firstRunSetup(rig.a, rig.dir.path(), false, true);
  EXPECT_EQ(rig.run("Kelvara"), otherCase);
  EXPECT_TRUE(fileThere(rig.dir.path() / "autostart-default"));
}

TEST(FirstRun, AFailureOrATestCopyWritesNoMarker) {
  autostartRig rig;
  autostart locked(std::make_shared<readOnlyRegistry>(rig.reg), [] { return self; });
  firstRunSetup(locked, rig.dir.path(), false, true);
  EXPECT_FALSE(fileThere(rig.dir.path() / "autostart-default"));
  firstRunSetup(rig.a, rig.dir.path(), true, true);
  EXPECT_FALSE(fileThere(rig.dir.path() / "autostart-default"));
  EXPECT_FALSE(rig.run("Kelvara"));
}

TEST(InstalledCopy, OnlyKelvaraExeInTheProgramFolder) {
  const std::filesystem::path programs = "C:/Users/me/AppData/Local/Programs/Kelvara";
  struct {
    std::filesystem::path exe, programDir;
    bool installed;
  } cases[] = {
      {self, programs, true},
      {"c:\\users\\ME\\AppData\\Local\\Programs\\Kelvara\\KELVARA.EXE", programs, true},
      {"C:/Users/me/Downloads/Kelvara.exe", programs, false},
      {"C:/Users/me/AppData/Local/Programs/Kelvara/Kelvara (1).exe", programs, false},
      {"C:/Users/me/AppData/Local/Programs/Kelvara/sub/Kelvara.exe", programs, false},
      {self, "", false},  // LOCALAPPDATA unknown
      {"", programs, false},
  };
  for (const auto& c : cases) EXPECT_EQ(installedCopy(c.exe, c.programDir), c.installed) << c.exe;
}

TEST(FirstRun, ACopyFromElsewhereRegistersNothing) {
  autostartRig rig;
  const std::filesystem::path stray = "C:/Users/me/Downloads/Kelvara.exe";
  const std::filesystem::path programs = self.parent_path();
  registerAtStart(*rig.reg, self, programs, "1.4.89");
  ASSERT_TRUE(rig.a.setAutostart(true));

  autostart strayAutostart{rig.reg, [&] { return stray; }};
  firstRunSetup(strayAutostart, rig.dir.path(), false, installedCopy(stray, programs));
  registerAtStart(*rig.reg, stray, programs, "1.5.0");
  // The entry and the Run value still name the installed copy, and the
  // settings folder keeps its first run for it.
  EXPECT_EQ(rig.reg->readString(uninstallKeyPath, "DisplayIcon"), pathUtf8(self));
  EXPECT_EQ(rig.reg->readString(uninstallKeyPath, "DisplayVersion"), "1.4.89");
  EXPECT_EQ(rig.run("Kelvara"), runCommandFor(self));
  EXPECT_FALSE(fileThere(rig.dir.path() / "autostart-default"));
}

TEST(Uninstaller, WritesTheEightValuesForTheRunningProgram) {
  autostartRig rig;
  registerAtStart(*rig.reg, self, self.parent_path(), "1.4.89");
  auto s = [&](const char* n) { return rig.reg->readString(uninstallKeyPath, n).value_or("<none>"); };
  EXPECT_EQ(s("DisplayName"), "Kelvara");
  EXPECT_EQ(s("DisplayVersion"), "1.4.89");
  EXPECT_EQ(s("Publisher"), "Ostrel Group Ltd");
  EXPECT_EQ(s("DisplayIcon"), pathUtf8(self));
  EXPECT_EQ(s("InstallLocation"), pathUtf8(self.parent_path()));
  EXPECT_EQ(s("UninstallString"), "\"" + pathUtf8(self) + "\" --uninstall");
  EXPECT_EQ(rig.reg->readDword(uninstallKeyPath, "NoModify"), 1u);
  EXPECT_EQ(rig.reg->readDword(uninstallKeyPath, "NoRepair"), 1u);
}

}  // namespace
}  // namespace kv
