// The install and removal scripts as whole texts, against golden copies
// (a changed script is a reviewed change), and the switch around them.
#include "systemhost/adminscripts.h"
#include "base/powershell.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"
#include "systemhost/admininput.h"
#include "tests/core/testutil.h"
#include "tests/support/instant_clock.h"

namespace kv {
namespace {

std::filesystem::path golden(const std::string& name) {
  std::string src = envOr("KELVARA_SOURCE_DIR");
  std::filesystem::path base =
      src.empty() ? std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() : testing::hostPath(src);
  return base / "tests" / "systemhost" / "testdata" / name;
}

// Compares with the golden file; KELVARA_WRITE_GOLDEN=1 writes it instead.
void expectGolden(const std::string& text, const std::string& name) {
  if (envOr("KELVARA_WRITE_GOLDEN") == "1") {
    ASSERT_TRUE(writeFilePrivate(golden(name), text));
    return;
  }
  auto want = readFile(golden(name), 1 << 20);
  ASSERT_TRUE(want) << want.error().msg;
  EXPECT_EQ(text, *want);
}

installValues sample() {
  installValues v;
  v.exe = "C:\\Users\\O'Brien\\AppData\\Local\\Programs\\Kelvara\\Kelvara.exe";
  v.exeHash = sha256Hex("the program");
  v.ffmpeg = "C:\\Users\\O'Brien\\AppData\\Local\\Kelvara\\ffmpeg.exe";
  v.ffHash = sha256Hex("the encoder");
  v.dir = "C:\\Program Files\\Kelvara";
  v.data = "C:\\ProgramData\\Kelvara";
  v.user = "PC\\O'Brien";
  v.token = std::string(64, 'f');
  v.oldDir = "C:\\Program Files\\Tesmora";
  v.oldData = "C:\\ProgramData\\Tesmora";
  return v;
}

TEST(AdminScripts, QuotesEveryValueWithInnerQuotesDoubled) {
  EXPECT_EQ(psQuote("it's"), "'it''s'");
  EXPECT_EQ(psQuote("''"), "''''''");
  EXPECT_EQ(psQuote("$(x) `y"), "'$(x) `y'");
  std::string s = installScript(sample());
  EXPECT_NE(s.find("$user = 'PC\\O''Brien'\n"), std::string::npos);
  EXPECT_EQ(s.find("O'Brien"), std::string::npos);
}

TEST(AdminScripts, InstallScriptIsTheGoldenOne) { expectGolden(installScript(sample()), "install.ps1"); }

TEST(AdminScripts, RemovalScriptIsTheGoldenOne) {
  expectGolden(removalScript({"C:\\Program Files\\Kel'vara", "C:\\ProgramData\\Kelvara"}), "remove.ps1");
}

class recordingRunner final : public elevation {
 public:
  std::vector<std::string> bodies;
  bool refuse = false;
  result<void> runElevated(const std::string& body) override {
    bodies.push_back(body);
    if (refuse) return fail("Administrator permission was not granted");
    return {};
  }
  result<void> runElevatedNow(const std::string& body) override { return runElevated(body); }
};

TEST(AdminInput, InstallsWithHashesAndWaitsForTheHost) {
  testing::tempDir d("admin");
  (void)writeFilePrivate(d.path() / "Kelvara.exe", "the program");
  (void)writeFilePrivate(d.path() / "ffmpeg.exe", "the encoder");
  auto runner = std::make_shared<recordingRunner>();
  testing::instantClock clock;
  int asked = 0;
  bool answers = false;
  adminInput::deps deps;
  deps.runner = runner;
  deps.selfExe = [&]() -> result<std::filesystem::path> { return d.path() / "Kelvara.exe"; };
  std::string ff = (d.path() / "ffmpeg.exe").string();
  deps.ffmpegPath = [&] { return ff; };
  deps.currentUserFull = [] { return std::string("PC\\me"); };
  deps.hostAnswers = [&] { return ++asked > 3 && answers; };
  deps.dir = "C:\\Program Files\\Kelvara";
  deps.data = "C:\\ProgramData\\Kelvara";
  deps.clock = &clock;
  adminInput a(deps);

  auto r = a.enableAdminInput();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "Installed, but the system component isn’t responding yet. If it doesn’t start within a minute, "
            "restart the computer.");
  EXPECT_EQ(asked, 20);
  EXPECT_EQ(clock.sleeps<std::chrono::milliseconds>(), std::vector<long long>(20, 300));
  ASSERT_EQ(runner->bodies.size(), 1u);
  const std::string& body = runner->bodies[0];
  EXPECT_NE(body.find("$exeHash = '" + sha256Hex("the program") + "'"), std::string::npos);
  EXPECT_NE(body.find("$ffHash = '" + sha256Hex("the encoder") + "'"), std::string::npos);
  // A fresh token each time, never the same twice.
  auto tokAt = body.find("$tok = '");
  ASSERT_NE(tokAt, std::string::npos);
  std::string tok = body.substr(tokAt + 8, 64);
  answers = true;
  asked = 0;
  r = a.enableAdminInput();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "On. Approval prompts (UAC, Windows Security) and the lock screen can now be seen and clicked remotely.");
  EXPECT_EQ(runner->bodies[1].find(tok), std::string::npos);

  ff = "";
  auto noFF = a.enableAdminInput();
  ASSERT_FALSE(noFF);
  EXPECT_EQ(noFF.error().msg, "ffmpeg not found");

  ff = (d.path() / "ffmpeg.exe").string();
  runner->refuse = true;
  auto refused = a.enableAdminInput();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().msg, "Administrator permission was not granted");
  auto off = a.disableAdminInput();
  ASSERT_FALSE(off);
  runner->refuse = false;
  off = a.disableAdminInput();
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, "Removed. Approval prompts can again only be approved at the computer itself.");
}

}  // namespace
}  // namespace kv
