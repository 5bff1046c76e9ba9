#include "upkeep/elevate.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/powershell.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_elevated.h"
#include "tests/support/psscan.h"
#include "tests/upkeep/upkeep_rig.h"

namespace kv {
namespace {

using test::fakeElevatedShell;
using test::fileThere;
using test::readText;
using answer = fakeElevatedShell::answer;

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The frame with the folder's paths put back as placeholders.
std::string framed(const std::string& body, const elevateFiles& f) {
  std::string s = elevationFrame(body, f);
  auto q = [](const std::filesystem::path& p) { return psQuote(p.string()); };
  s = replaceAll(s, q(f.progress()), "<progress>");
  return replaceAll(s, q(f.result()), "<result>");
}

TEST(ElevationFrame, Golden) {
  elevateFiles f{"K"};
  EXPECT_EQ(framed("Step 'one'", f),
            "function KvSafe($p) { foreach ($x in @((Split-Path -LiteralPath $p), $p)) { $i = Get-Item -LiteralPath "
            "$x -Force -ErrorAction SilentlyContinue; if ($i -and ($i.Attributes -band "
            "[IO.FileAttributes]::ReparsePoint)) { throw ('Refusing to write through a link: ' + $x) } } }\r\n"
            "function KvFresh($p, $t) { KvSafe $p; if (Test-Path -LiteralPath $p -PathType Container) { throw ('A "
            "folder is in the way: ' + $p) }; [IO.File]::Delete($p); Set-Content -LiteralPath $p -Value $t -Encoding "
            "UTF8 }\r\n"
            "KvSafe <progress>; if (Test-Path -LiteralPath <progress> -PathType Container) { throw ('A folder is in "
            "the way: ' + <progress>) }; [IO.File]::Delete(<progress>); Set-Content -LiteralPath <progress> -Value "
            "'1'\r\n"
            "function Step($t) { KvSafe <progress>; Add-Content -LiteralPath <progress> -Value ((Get-Date -Format "
            "HH:mm:ss) + ' ' + $t) -Encoding UTF8 }\r\n"
            "$ErrorActionPreference='Stop'\r\n"
            "try {\r\n"
            "Step 'one'\r\n"
            "KvFresh <result> 'OK'\r\n"
            "} catch {\r\n"
            "KvFresh <result> ('HATA: ' + $_.Exception.Message)\r\n"
            "}\r\n");
}

TEST(ElevationFrame, BatchJoinsEachBodyAsItsOwnBlock) {
  EXPECT_EQ(joinBodies({"Step 'a'", "Step 'b'"}), "& {\r\nStep 'a'\r\n}\r\n& {\r\nStep 'b'\r\n}\r\n");
  EXPECT_EQ(joinBodies({}), "");
}

TEST(ElevationFrame, PathsWithQuotesStayInsideTheirLiterals) {
  elevateFiles f{"C:\\Users\\O'Brien\u2019s $(calc)"};
  std::string s = elevationFrame("", f);
  std::string code = test::psCodeOnly(s);
  EXPECT_EQ(code.find("Brien"), std::string::npos);
  EXPECT_EQ(code.find("calc"), std::string::npos);
  std::string cmd = elevatedScriptCommand(f.script(), std::string(64, 'a'));
  EXPECT_EQ(test::psCodeOnly(cmd).find("calc"), std::string::npos);
  // The outer command carries the inner one encoded, so no quoting of it can
  // go wrong; the only literals are the PowerShell path and the arguments.
  std::string outer = elevationCommand("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", f.script(),
                                       std::string(64, 'a'));
  EXPECT_EQ(outer.find("Brien"), std::string::npos);
  EXPECT_TRUE(
      outer.starts_with("Start-Process -FilePath 'C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell"
                        ".exe' -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList '-NoProfile "
                        "-NonInteractive -ExecutionPolicy Bypass -EncodedCommand "));
}

TEST(ElevationResult, OnlyExactlyOKSucceeds) {
  struct rc {
    std::optional<std::string> content;
    bool ok;
    std::string err;
  };
  const rc cases[] = {
      {"\xEF\xBB\xBFOK\r\n", true, ""},
      {"OK", true, ""},
      {"ok", false, "ok"},
      {"OK.", false, "OK."},
      {"", false, ""},
      {"\xEF\xBB\xBFHATA: x\r\n", false, "HATA: x"},
      {std::nullopt, false, "Couldn’t read the setup result"},
  };
  for (const auto& c : cases) {
    auto r = readElevationResult(c.content);
    EXPECT_EQ(r.has_value(), c.ok) << c.content.value_or("<none>");
    if (!r) {
      EXPECT_EQ(r.error().msg, c.err);
    }
  }
}

TEST(ElevationProgress, CountsAndLastStep) {
  EXPECT_EQ(progressLineCount("1\r\n"), 0);
  EXPECT_EQ(lastProgressStep("1\r\n"), "");
  std::string three =
      "\xEF\xBB\xBF"
      "1\r\n10:00:01 Turning on file sharing\r\n10:00:02 Creating the sharing account\r\n"
      "10:00:03 Sharing the disks\r\n";
  EXPECT_EQ(progressLineCount(three), 3);
  EXPECT_EQ(lastProgressStep(three), "Sharing the disks");
  EXPECT_EQ(progressLineCount(""), 0);
}

class Runner : public ::testing::Test {
 protected:
  kv::testing::tempDir dir_{"elevate"};
  std::shared_ptr<fakeElevatedShell> shell_ = std::make_shared<fakeElevatedShell>();
  fakeClock clock_;
  elevator run_{elevateFiles{dir_.path()}, shell_, clock_};
  const elevateFiles& f() { return run_.files(); }
  void TearDown() override { EXPECT_EQ(shell_->lastError(), ""); }
};

TEST_F(Runner, PlaysEachAnswer) {
  struct ac {
    answer a;
    bool ok;
    std::string err;
    bool progress, result;
  };
  const ac cases[] = {
      {answer::approve, true, "", true, true},
      {answer::refuse, false, "Administrator permission was not granted", false, false},
      {answer::failAtStep, false, "HATA: step failed", true, true},
      {answer::noResult, false, "Couldn’t read the setup result", true, false},
  };
  for (const auto& c : cases) {
    shell_->mode = c.a;
    shell_->failStep = 2;
    auto r = run_.runElevatedNow("Step 'a'\r\nStep 'b'\r\nStep 'c'");
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().msg, c.err);
    }
    EXPECT_FALSE(fileThere(f().script())) << "the script goes on every way out";
    EXPECT_EQ(fileThere(f().progress()), c.progress);
    EXPECT_EQ(fileThere(f().result()), c.result);
  }
  EXPECT_EQ(shell_->prompts(), 4);
}

TEST_F(Runner, OldFilesGoFirstAndALeftoverScriptAtStart) {
  ASSERT_TRUE(writeFilePrivate(f().result(), "OK"));
  ASSERT_TRUE(writeFilePrivate(f().progress(), "1\n10:00:00 old\n"));
  shell_->mode = answer::noResult;
  // An old "OK" must not pass for this run's.
  EXPECT_EQ(run_.runElevatedNow("Step 'x'").error().msg, "Couldn’t read the setup result");
  ASSERT_TRUE(writeFilePrivate(f().script(), "leftover"));
  run_.removeLeftoverScript();
  EXPECT_FALSE(fileThere(f().script()));
}

TEST_F(Runner, AnOldResultThatCannotBeRemovedFailsBeforeAnyPrompt) {
  // A folder in the result file's place cannot be removed as a file.
  std::filesystem::create_directories(f().result() / "inside");
  auto r = run_.runElevatedNow("Step 'x'");
  ASSERT_FALSE(r);
  EXPECT_EQ(shell_->prompts(), 0);
}

TEST_F(Runner, NoAnswerInTenMinutesEndsTheWaitAndALateApprovalRunsNothing) {
  shell_->mode = answer::never;
  std::optional<result<void>> r;
  std::jthread t([&] { r = run_.runElevatedNow("Step 'x'"); });
  EXPECT_TRUE(test::eventually([&] { return shell_->prompts() != 0; }));
  clock_.advance(std::chrono::minutes(9));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(r.has_value()) << "still waiting after nine minutes";
  clock_.advance(std::chrono::minutes(1));
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error().msg, "Administrator permission was not granted");
  EXPECT_EQ(shell_->killed(), 1);
  EXPECT_FALSE(fileThere(f().script()));
  // The user approves now: the elevated side finds no script.
  shell_->mode = answer::approve;
  (void)shell_->start(powershellExe(), {"-NoProfile", "-Command", shell_->commands().back()});
  EXPECT_FALSE(fileThere(f().progress()));
  EXPECT_TRUE(shell_->scripts().empty());
}

// A step that never ends once approved (a removal that would ask about a
// folder's children) ends with an error within the run's limit, and the
// runner is free for the next run.
TEST_F(Runner, AnApprovedRunThatHangsEndsWithinItsLimitAndFreesTheRunner) {
  shell_->mode = answer::hangs;
  std::optional<result<void>> r;
  std::jthread t([&] { r = run_.runElevatedNow("Step 'x'"); });
  EXPECT_TRUE(test::eventually([&] { return fileThere(f().progress()); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  clock_.advance(std::chrono::minutes(14));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(r.has_value()) << "an approved run has more than the approval's ten minutes";
  clock_.advance(std::chrono::minutes(1));
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error().msg, runTooLongText);
  EXPECT_EQ(shell_->killed(), 1);
  EXPECT_FALSE(fileThere(f().script()));
  shell_->mode = answer::approve;
  EXPECT_TRUE(run_.runElevatedNow("Step 'y'"));
}

TEST_F(Runner, TwoRunsNeverCross) {
  shell_->runTime = std::chrono::milliseconds(30);
  std::jthread a([&] { EXPECT_TRUE(run_.runElevatedNow("Step 'a'")); });
  std::jthread b([&] { EXPECT_TRUE(run_.runElevatedNow("Step 'b'")); });
  a.join();
  b.join();
  EXPECT_EQ(shell_->prompts(), 2);
  EXPECT_EQ(shell_->overlapped(), 0);
}

TEST_F(Runner, BatchRunsEverythingBehindOnePrompt) {
  // Nothing collected: no prompt.
  EXPECT_TRUE(run_.elevatedTogether([] {}));
  EXPECT_EQ(shell_->prompts(), 0);

  shell_->mode = answer::failAtStep;
  shell_->failStep = 2;
  int after = 0;
  auto r = run_.elevatedTogether([&] {
    EXPECT_TRUE(run_.runElevatedThen("Step 'first'", [&] { return ++after, result<void>{}; }));
    EXPECT_TRUE(run_.runElevated("Step 'second'"));
  });
  EXPECT_EQ(r.error().msg, "HATA: step failed");
  EXPECT_EQ(after, 0) << "nothing after a failed batch";
  EXPECT_EQ(shell_->prompts(), 1);
  ASSERT_EQ(shell_->scripts().size(), 1u);
  std::string s = shell_->scripts()[0];
  EXPECT_NE(s.find("& {\r\nStep 'first'\r\n}\r\n& {\r\nStep 'second'\r\n}\r\n"), std::string::npos);
  // The first block's progress stays.
  EXPECT_EQ(progressLineCount(readText(f().progress())), 1);
}

TEST_F(Runner, ABatchCollectsOnlyFromTheTaskThatOpenedIt) {
  ASSERT_TRUE(run_.openBatch());
  EXPECT_TRUE(run_.runElevated("Step 'mine'"));
  EXPECT_EQ(shell_->prompts(), 0);
  std::jthread other([&] { EXPECT_TRUE(run_.runElevated("Step 'other'")); });
  other.join();
  EXPECT_EQ(shell_->prompts(), 1) << "another task's body runs behind its own prompt";
  auto b = run_.closeBatch();
  EXPECT_EQ(b.bodies, std::vector<std::string>{"Step 'mine'"});
}

// A PowerShell that cannot start asked nobody, so it is no refusal.
class unstartableShell final : public elevatedShell {
 public:
  result<std::unique_ptr<elevatedRun>> start(const std::string&, const std::vector<std::string>&) override {
    return fail("CreateProcess: The system cannot find the file specified.");
  }
};

TEST(ElevationStart, APowerShellThatCannotStartSaysSo) {
  kv::testing::tempDir dir{"elevate-start"};
  fakeClock clock;
  elevator run{elevateFiles{dir.path()}, std::make_shared<unstartableShell>(), clock};
  auto r = run.runElevatedNow("Step 'a'");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "PowerShell could not start: CreateProcess: The system cannot find the file specified.");
  EXPECT_FALSE(fileThere(run.files().script()));
}

}  // namespace
}  // namespace kv
