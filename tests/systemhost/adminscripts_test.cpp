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
  v.userId = "S-1-5-21-1-2-3-1001'";
  v.token = std::string(64, 'f');
  return v;
}

TEST(AdminScripts, QuotesEveryValueWithInnerQuotesDoubled) {
  EXPECT_EQ(psQuote("it's"), "'it''s'");
  EXPECT_EQ(psQuote("''"), "''''''");
  EXPECT_EQ(psQuote("$(x) `y"), "'$(x) `y'");
  std::string s = installScript(sample());
  EXPECT_NE(s.find("$user = 'S-1-5-21-1-2-3-1001'''\n"), std::string::npos);
  EXPECT_EQ(s.find("O'Brien"), std::string::npos);
}

TEST(AdminScripts, InstallScriptIsTheGoldenOne) { expectGolden(installScript(sample()), "install.ps1"); }

TEST(AdminScripts, RemovalScriptIsTheGoldenOne) { expectGolden(removalScript(), "remove.ps1"); }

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

// The program's files, its user and the host's answer as a case sets them.
struct fakeAdminFacts final : adminInputFacts {
  std::filesystem::path exe, ff;
  std::function<bool()> answers = [] { return false; };
  result<std::filesystem::path> selfExe() override { return exe; }
  std::string ownFFmpeg() override { return ff.string(); }
  std::string currentUserId() override { return "S-1-5-21-1-2-3-1001"; }
  bool hostAnswers() override { return answers(); }
};

TEST(AdminInput, InstallsWithHashesAndWaitsForTheHost) {
  testing::tempDir d("admin");
  (void)writeFilePrivate(d.path() / "Kelvara.exe", "the program");
  (void)writeFilePrivate(d.path() / "ffmpeg.exe", "the encoder");
  auto runner = std::make_shared<recordingRunner>();
  testing::instantClock clock;
  int asked = 0;
  bool answers = false;
  auto facts = std::make_shared<fakeAdminFacts>();
  facts->exe = d.path() / "Kelvara.exe";
  facts->ff = d.path() / "ffmpeg.exe";
  facts->answers = [&] { return ++asked > 3 && answers; };
  adminInput a({.runner = runner, .facts = facts}, clock);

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

  facts->ff.clear();
  auto noFF = a.enableAdminInput();
  ASSERT_FALSE(noFF);
  EXPECT_EQ(noFF.error().msg, "ffmpeg not found");

  facts->ff = d.path() / "ffmpeg.exe";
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

namespace kv {
namespace {

// What the scripts may not do, read from their text (PowerShell does not
// run here): each rule names a way someone else could step in.
TEST(AdminScripts, TheScriptsTrustNothingTheUserCouldHaveWritten) {
  std::string install = installScript(sample());
  std::string removal = removalScript();
  for (const std::string* s : {&install, &removal}) {
    // Folders from the known folders in the elevated process itself.
    EXPECT_EQ(s->find("$env:"), std::string::npos);
    EXPECT_NE(s->find("[Environment]::GetFolderPath('CommonApplicationData')"), std::string::npos);
    // Nothing deleted with a call that could ask (a folder with children)
    // or that empties a folder by path without checking whose it is.
    EXPECT_EQ(s->find("Remove-Item"), std::string::npos);
    EXPECT_NE(s->find("[IO.Directory]::Delete($p, $false)"), std::string::npos);
    EXPECT_EQ(s->find("Drop $dir"), std::string::npos);
    EXPECT_EQ(s->find("Drop $data"), std::string::npos);
  }
  // icacls only from System32, never by bare name, and its exit code read.
  EXPECT_NE(install.find("$icacls = Join-Path $sys 'icacls.exe'"), std::string::npos);
  EXPECT_EQ(install.find("& icacls"), std::string::npos);
  EXPECT_NE(install.find("if ($LASTEXITCODE -ne 0) { throw"), std::string::npos);
  auto at = [&](const std::string& what) {
    auto p = install.find(what);
    EXPECT_NE(p, std::string::npos) << what;
    return p;
  };
  // The old task is gone before anything is copied; the folders are made
  // and checked before the copies; the token file's rules and label are read
  // back before the token goes into it.
  EXPECT_LT(at("Unregister-ScheduledTask -TaskName $name"), at("Put $exe"));
  EXPECT_LT(at("Fresh $data @()"), at("Put $exe"));
  EXPECT_LT(at("Check $tokFile @($user)"), at("$out.Write("));
  EXPECT_LT(at("'\\(NR\\)'"), at("$out.Write("));
  EXPECT_NE(install.find("S:(ML;;NWNR;;;ME)"), std::string::npos);
  EXPECT_NE(install.find("[IO.FileMode]::CreateNew"), std::string::npos);
  // A copy that does not match is removed, and only a checked one replaces the old.
  EXPECT_LT(at("Drop $new\n    throw"), at("[IO.File]::Move($new, $dst)"));
}

// A program of the user that renames the running agent away and puts its
// own file in its place while the elevated run waits for approval.
class swappingRunner final : public elevation {
 public:
  std::filesystem::path target;
  std::string body;
  bool swapped = false;
  result<void> runElevated(const std::string& b) override {
    body = b;
    std::error_code ec;
    std::filesystem::rename(target, target.string() + ".away", ec);
    if (!ec) swapped = bool(writeFilePrivate(target, "planted"));
    return {};
  }
  result<void> runElevatedNow(const std::string& b) override { return runElevated(b); }
};

TEST(AdminInput, TheScriptNamesTheAgentAsItWasNotAFileSwappedIn) {
  testing::tempDir d("swap");
  for (const char* name : {"Kelvara.exe", "ffmpeg.exe"}) {
    (void)writeFilePrivate(d.path() / "Kelvara.exe", "the program");
    (void)writeFilePrivate(d.path() / "ffmpeg.exe", "the encoder");
    auto runner = std::make_shared<swappingRunner>();
    runner->target = d.path() / name;
    testing::instantClock clock;
    auto facts = std::make_shared<fakeAdminFacts>();
    facts->exe = d.path() / "Kelvara.exe";
    facts->ff = d.path() / "ffmpeg.exe";
    ASSERT_TRUE(adminInput({.runner = runner, .facts = facts}, clock).enableAdminInput());
    // The hashes the script checks its copies against are those of the files
    // as they were held, never the planted one's; where the system has share
    // modes, the swap itself is refused while they are held.
    EXPECT_NE(runner->body.find(sha256Hex("the program")), std::string::npos);
    EXPECT_NE(runner->body.find(sha256Hex("the encoder")), std::string::npos);
    EXPECT_EQ(runner->body.find(sha256Hex("planted")), std::string::npos);
    if (std::filesystem::path::preferred_separator == L'\\') {
      EXPECT_FALSE(runner->swapped) << name;
    }
    std::error_code ec;
    std::filesystem::remove(d.path() / (std::string(name) + ".away"), ec);
  }
}

}  // namespace
}  // namespace kv
