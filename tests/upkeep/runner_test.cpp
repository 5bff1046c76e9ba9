// The update runner on a program folder of the test's own: renames are
// real, the agents it starts and asks are stand-ins.
#include <gtest/gtest.h>

#include "tests/support/instant_clock.h"
#include "tests/upkeep/update_rig.h"
#include "tests/upkeep/upkeep_rig.h"
#include "upkeep/updater.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::tempFolder;

struct standIn final : public detachedChild {
  explicit standIn(bool* killed) : killed_(killed) {}
  int pid() const override { return 4242; }
  bool wait(std::chrono::milliseconds) override { return *killed_; }
  void kill() override { *killed_ = true; }
  bool* killed_;
};

struct runnerRig final : runnerSystem {
  tempFolder settings, program;
  fs::path exe = program.path / "Kelvara.exe";
  fs::path dir = program.path / ".tesmora-update-123";
  fs::path next = dir / "Tesmora.next.exe";
  fs::path backup = dir / "Tesmora.previous.exe";
  fs::path planFile = dir / "plan.json";
  kv::testing::instantClock clock;
  runnerEnv env;
  // What the stand-ins do.
  int agentAnswers = 0;      // old agent answers this many pings (-1: always)
  int exeLockedFor = 0;      // the first renames of the executable that fail (-1: always)
  bool backupStuck = false;  // the old file cannot come back
  bool startFails = false;   // the new agent cannot start
  std::string reports = "1.5.0";
  // What happened.
  int renameTries = 0;
  bool killed = false;
  std::vector<std::vector<std::string>> started;  // exe then args

  runnerRig() {
    test::writeBytes(exe, "old");
    test::writeBytes(next, "new");
    writePlan(plan());
    env.logPath = settings.path / "tesmora-update.log";
  }
  bool alreadyRunning(uint16_t ui) override {
    EXPECT_EQ(ui, 47801);
    if (agentAnswers == 0) return false;
    if (agentAnswers > 0) agentAnswers--;
    return true;
  }
  moveOutcome move(const fs::path& from, const fs::path& to) override {
    if (from == exe) {
      renameTries++;
      if (exeLockedFor != 0) {
        if (exeLockedFor > 0) exeLockedFor--;
        return moveOutcome{false, false, "The process cannot access the file"};
      }
    }
    if (from == backup && backupStuck) return moveOutcome{false, false, "Access is denied"};
    return moveReplacing(from, to);
  }
  result<std::unique_ptr<detachedChild>> startKept(const detachedSpec& s) override {
    if (startFails) return fail("not a valid application");
    record(s);
    return std::unique_ptr<detachedChild>(new standIn(&killed));
  }
  result<void> start(const detachedSpec& s) override {
    record(s);
    return {};
  }
  result<std::string> get(const std::string& url, std::chrono::milliseconds limit) override {
    EXPECT_EQ(url, "http://127.0.0.1:47801/api/status");
    EXPECT_EQ(limit, std::chrono::seconds(1));
    return json{{"version", reports}}.dump();
  }
  void record(const detachedSpec& s) {
    std::vector<std::string> v{s.exe};
    v.insert(v.end(), s.args.begin(), s.args.end());
    started.push_back(v);
  }
  updatePlan plan() {
    return {{{pathUtf8(next), pathUtf8(exe), pathUtf8(backup)}}, pathUtf8(exe), "1.5.0", 47801};
  }
  void writePlan(const updatePlan& p) { test::writeBytes(planFile, planJSON(p)); }
  std::string log() { return readText(env.logPath); }
  void run() { finishUpdate(planFile, *this, clock, env); }
};

TEST(FinishUpdate, SwapsAndOpensTheNewPanel) {
  runnerRig r;
  r.agentAnswers = 3;
  r.exeLockedFor = 2;
  r.run();
  EXPECT_EQ(readText(r.exe), "new");
  EXPECT_EQ(readText(r.backup), "old");
  EXPECT_EQ(r.renameTries, 3);
  EXPECT_FALSE(r.killed);
  EXPECT_EQ(r.started,
            (std::vector<std::vector<std::string>>{{pathUtf8(r.exe), "--background"},
                                                   {pathUtf8(r.exe), "--ui", "http://127.0.0.1:47801/"}}));
  EXPECT_EQ(r.log(), "");
  auto ms = r.clock.sleeps<std::chrono::milliseconds>();
  EXPECT_EQ(std::vector<long long>(ms.begin(), ms.begin() + 5), (std::vector<long long>{200, 200, 200, 250, 250}));
}

TEST(FinishUpdate, TheOldAgentStillAnsweringCancelsIt) {
  runnerRig r;
  r.agentAnswers = -1;
  r.run();
  EXPECT_EQ(readText(r.exe), "old");
  EXPECT_EQ(readText(r.next), "new");
  EXPECT_TRUE(r.started.empty());
  EXPECT_NE(r.log().find("update installation cancelled because the previous agent is still running\n"),
            std::string::npos);
  EXPECT_EQ(r.clock.sleeps<std::chrono::milliseconds>().size(), 90u);  // 18 s in steps of 200 ms
}

TEST(FinishUpdate, ALockedExecutableIsRetriedUntilTheDeadline) {
  runnerRig r;
  r.exeLockedFor = -1;
  r.run();
  EXPECT_EQ(readText(r.exe), "old");
  EXPECT_EQ(readText(r.next), "new");
  EXPECT_EQ(r.renameTries, 73);  // at once, then every 250 ms for 18 s
  EXPECT_EQ(r.started, (std::vector<std::vector<std::string>>{{pathUtf8(r.exe), "--background"}}));
  EXPECT_NE(r.log().find("update installation failed: The process cannot access the file\n"), std::string::npos);
}

TEST(FinishUpdate, ASlowOldAgentLeavesTheRenameItsOwnTime) {
  runnerRig r;
  r.agentAnswers = 85;  // 17 s of the 18 s the old agent may take
  r.exeLockedFor = 20;  // then 5 s until its executable comes free
  r.run();
  EXPECT_EQ(readText(r.exe), "new");
  EXPECT_EQ(readText(r.backup), "old");
  EXPECT_EQ(r.renameTries, 21);
  EXPECT_EQ(r.log(), "");
}

TEST(FinishUpdate, FailuresAfterTheSwapPutTheOldProgramBack) {
  for (bool startFails : {true, false}) {
    SCOPED_TRACE(startFails);
    runnerRig r;
    r.startFails = startFails;
    r.reports = "1.4.89";
    r.run();
    EXPECT_EQ(readText(r.exe), "old");
    EXPECT_FALSE(test::fileThere(r.backup));
    // Each move undone in reverse: the new program is back in its plan folder.
    EXPECT_EQ(readText(r.next), "new");
    EXPECT_EQ(r.started.back(), (std::vector<std::string>{pathUtf8(r.exe), "--background"}));
    if (startFails) {
      EXPECT_EQ(r.started.size(), 1u);
      EXPECT_NE(r.log().find("new agent failed to start: not a valid application\n"), std::string::npos);
    } else {
      EXPECT_TRUE(r.killed);
      EXPECT_NE(r.log().find("new agent did not report the expected version; restoring previous release\n"),
                std::string::npos);
    }
  }
}

TEST(FinishUpdate, ARollbackThatCannotReturnTheOldFileStartsItsBackup) {
  runnerRig r;
  r.startFails = true;
  r.backupStuck = true;
  r.run();
  EXPECT_EQ(readText(r.backup), "old");
  EXPECT_EQ(readText(r.exe), "new") << "the executable's place is never left empty";
  EXPECT_EQ(r.started, (std::vector<std::vector<std::string>>{{pathUtf8(r.backup), "--background"}}));
  std::string log = r.log();
  EXPECT_NE(log.find("new agent failed to start: "), std::string::npos);
  EXPECT_NE(log.find("update rollback: could not put back " + pathUtf8(r.exe) + ": Access is denied\n"),
            std::string::npos);
  EXPECT_NE(log.find("update rollback: starting the previous release from " + pathUtf8(r.backup) + "\n"),
            std::string::npos);
}

TEST(FinishUpdate, BadPlansTouchNothingAndLogNothing) {
  struct c {
    const char* name;
    std::function<void(runnerRig&)> spoil;
  };
  std::vector<c> cases{
      {"missing", [](runnerRig& r) { fs::remove(r.planFile); }},
      {"not JSON", [](runnerRig& r) { test::writeBytes(r.planFile, "{"); }},
      {"no moves",
       [](runnerRig& r) {
         auto p = r.plan();
         p.Moves.clear();
         r.writePlan(p);
       }},
      {"UI 0",
       [](runnerRig& r) {
         auto p = r.plan();
         p.UI = 0;
         r.writePlan(p);
       }},
      {"folder without the prefix",
       [](runnerRig& r) {
         fs::path other = r.program.path / "tesmora-update-9";
         fs::create_directories(other);
         r.planFile = other / "plan.json";
         r.writePlan(r.plan());
       }},
      {"folder not beside the executable",
       [](runnerRig& r) {
         auto p = r.plan();
         p.Executable = pathUtf8(r.settings.path / "Kelvara.exe");
         r.writePlan(p);
       }},
      {"source outside the plan folder",
       [](runnerRig& r) {
         auto p = r.plan();
         p.Moves[0].Source = pathUtf8(r.program.path / "elsewhere.exe");
         r.writePlan(p);
       }},
      {"backup outside the plan folder",
       [](runnerRig& r) {
         auto p = r.plan();
         p.Moves[0].Backup = pathUtf8(r.program.path / "old.exe");
         r.writePlan(p);
       }},
      {"target in another folder",
       [](runnerRig& r) {
         auto p = r.plan();
         p.Moves[0].Target = pathUtf8(r.settings.path / "Kelvara.exe");
         r.writePlan(p);
       }},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    runnerRig r;
    k.spoil(r);
    r.run();
    EXPECT_EQ(readText(r.exe), "old");
    EXPECT_EQ(readText(r.next), "new");
    EXPECT_TRUE(r.started.empty());
    EXPECT_EQ(r.renameTries, 0);
    EXPECT_FALSE(test::fileThere(r.env.logPath));
  }
}

TEST(FinishUpdate, WithoutASystemToSwapFilesNothingIsReplaced) {
  runnerRig r;
  runnerSystemNotBuilt none;
  finishUpdate(r.planFile, none, r.clock, r.env);
  EXPECT_EQ(readText(r.exe), "old");
  EXPECT_EQ(readText(r.next), "new");
  EXPECT_NE(r.log().find("update installation failed: renaming files is not available on this system\n"),
            std::string::npos);
}

TEST(UpdatePlan, ReadsBackWhatItWrites) {
  updatePlan p{{{"C:\\P\\.tesmora-update-1\\Tesmora.next.exe", "C:\\P\\Kelvara.exe",
                 "C:\\P\\.tesmora-update-1\\Tesmora.previous.exe"}},
               "C:\\P\\Kelvara.exe",
               "1.5.0",
               47801};
  auto back = parsePlan(planJSON(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Moves, p.Moves);
  EXPECT_EQ(back->Executable, p.Executable);
  EXPECT_EQ(back->Version, "1.5.0");
  EXPECT_EQ(back->UI, 47801);
  auto lower = parsePlan(R"({"moves":[{"source":"a","target":"b","backup":"c"}],"executable":"e","ui":3})");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->Moves[0], (updateMove{"a", "b", "c"}));
  EXPECT_EQ(lower->UI, 3);
  for (const char* bad : {"[]", R"({"UI":"3"})", R"({"Moves":{}})", R"({"Moves":[{"Source":1}]})"})
    EXPECT_FALSE(parsePlan(bad)) << bad;
}

}  // namespace
}  // namespace kv
