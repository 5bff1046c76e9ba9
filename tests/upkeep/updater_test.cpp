// Preparing an update in the agent: the package from a published release
// (or a download held open), the checks, the plan folder and its runner.
#include "upkeep/updater.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/accountapi.h"
#include "core/app.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_account.h"
#include "tests/support/fake_mac.h"
#include "tests/support/test_release.h"
#include "tests/upkeep/update_rig.h"
#include "tests/upkeep/upkeep_rig.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::tempFolder;

std::vector<fs::path> planFolders(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir))
    if (pathUtf8(e.path().filename()).starts_with(planPrefix)) out.push_back(e.path());
  return out;
}

struct beginRig {
  tempFolder settings, program;
  fs::path exe = program.path / "Kelvara.exe";
  std::shared_ptr<updates> src;
  std::shared_ptr<test::fakeUpdaterSystem> sys = std::make_shared<test::fakeUpdaterSystem>(exe);
  std::vector<detachedSpec>& runners = sys->runners;
  std::unique_ptr<updater> up;
  test::fakeUpdaterHost pc;  // after the updater: its exit task is joined first

  explicit beginRig(releaseCheck check = {.base = "http://127.0.0.1:1", .publicKey = std::string(32, 'k')}) {
    test::writeBytes(exe, "the running program");
    src = std::make_shared<updates>(test::envOf(settings.path, program.path, std::move(check)));
    up = std::make_unique<updater>(src, sys, systemClock(), std::chrono::milliseconds(2000));
  }
};

TEST(BeginUpdate, PackagesThatFailTheirChecksLeaveNothingBehind) {
  struct c {
    const char* name;
    std::string bytes;
    std::string sha;  // "" for the right one
    std::string err;
  };
  std::string x64 = test::peBytes(machineX64);
  std::string big = test::peBytes(machineX64, maxPackage + 1);
  std::vector<c> cases{
      {"empty", "", "", updaterTexts::integrity},
      {"one byte over 96 MiB", big, "", updaterTexts::integrity},
      {"another checksum", x64, sha256Hex("other"), updaterTexts::integrity},
      {"the checksum in upper case", x64, "UPPER", updaterTexts::integrity},
      {"32-bit x86", test::peBytes(0x14c), "", updaterTexts::notX64},
      {"Arm64", test::peBytes(0xAA64), "", updaterTexts::notX64},
      {"a ZIP file", test::makeZip({{"Kelvara.exe", x64}}), "", updaterTexts::notWindowsApp},
      {"a text file", "MZ is how it starts\n", "", updaterTexts::notWindowsApp},
      {"a PE header past the end", x64.substr(0, 0x50), "", updaterTexts::notWindowsApp},
  };
  beginRig r;
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::publish(r.program.path, "1.5.0", k.bytes);
    if (!k.sha.empty()) {
      std::string sha = k.sha == "UPPER" ? sha256Hex(k.bytes) : k.sha;
      if (k.sha == "UPPER")
        for (char& ch : sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      test::writeBytes(r.program.path / "updates" / "release.json", test::releaseText("1.5.0", "Kelvara.exe", sha));
    }
    auto v = r.up->beginUpdate(r.pc);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().msg, k.err);
    EXPECT_TRUE(planFolders(r.program.path).empty());
  }
  EXPECT_TRUE(r.runners.empty());
  EXPECT_EQ(readText(r.exe), "the running program");
}

TEST(BeginUpdate, LaysOutThePlanAndStartsTheRunner) {
  beginRig r;
  // Nothing newer anywhere: nothing happens.
  auto none = r.up->beginUpdate(r.pc);
  ASSERT_TRUE(none) << none.error().msg;
  EXPECT_EQ(*none, "");
  EXPECT_TRUE(planFolders(r.program.path).empty());

  std::string pkg = test::peBytes(machineX64, maxPackage);  // exactly the limit
  test::publish(r.program.path, "1.5.0", pkg);
  auto v = r.up->beginUpdate(r.pc);
  ASSERT_TRUE(v) << v.error().msg;
  EXPECT_EQ(*v, "1.5.0");
  auto folders = planFolders(r.program.path);
  ASSERT_EQ(folders.size(), 1u);
  fs::path plan = folders[0];
  EXPECT_EQ(fs::file_size(plan / "Tesmora.next.exe"), maxPackage);
  EXPECT_FALSE(test::fileThere(plan / "download"));
  EXPECT_EQ(readText(plan / "runner.exe"), "the running program");

  std::string golden = readText(test::upkeepTestdata("plan.json"));
  auto jsonText = [](const fs::path& p) {
    std::string q = json(pathUtf8(p)).dump();
    return q.substr(1, q.size() - 2);
  };
  for (auto [from, to] : {std::pair{std::string("$NEXT"), jsonText(plan / "Tesmora.next.exe")},
                          {std::string("$PREVIOUS"), jsonText(plan / "Tesmora.previous.exe")},
                          {std::string("$EXE"), jsonText(r.exe)}})
    for (size_t at; (at = golden.find(from)) != std::string::npos;) golden.replace(at, from.size(), to);
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(readText(plan / "plan.json"), golden);

  ASSERT_EQ(r.runners.size(), 1u);
  EXPECT_EQ(r.runners[0].exe, pathUtf8(plan / "runner.exe"));
  EXPECT_EQ(r.runners[0].args, (std::vector<std::string>{"--finish-update", pathUtf8(plan / "plan.json")}));
  EXPECT_TRUE(r.runners[0].hidden);

  // The process ends only once the answer is out.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(r.sys->exits.load(), 0);
  r.up->answered();
  test::eventually([&] { return r.sys->exits.load() != 0; });
  EXPECT_EQ(r.sys->exits.load(), 1);
  EXPECT_EQ(r.sys->lastExit.load(), 0);
}

TEST(BeginUpdate, TooLittleRoomOnTheDiskStopsBeforeTheDownload) {
  beginRig r;
  test::publish(r.program.path, "1.5.0", test::peBytes(machineX64));
  r.sys->free = maxPackage;  // the package fits, its runner copy and the spare room do not
  auto v = r.up->beginUpdate(r.pc);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().msg, updaterTexts::noSpace);
  EXPECT_TRUE(planFolders(r.program.path).empty());
  EXPECT_TRUE(r.runners.empty());
}

TEST(BeginUpdate, ARunnerThatCannotStartRemovesThePlan) {
  beginRig r;
  r.sys->runnerFails = true;
  test::publish(r.program.path, "1.5.0", test::peBytes(machineX64));
  auto v = r.up->beginUpdate(r.pc);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().msg, "CreateProcess: access denied");
  EXPECT_TRUE(planFolders(r.program.path).empty());
}

TEST(BeginUpdate, ASecondCallWhileOneDownloadsFailsAtOnce) {
  test::fakeAccount svc;
  test::testSigner key;
  std::string pkg = test::peBytes(machineX64);
  std::string rel = test::releaseText("1.5.0", "Kelvara.exe", sha256Hex(pkg));
  std::string body = json{{"manifest", rel}, {"sig", base64Encode(key.sign(rel))}}.dump();
  svc.answerRaw(accountPaths::updatesStable, [body](const httpRequest&) { return httpResponse::jsonText(200, body); });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  svc.answerRaw("/dl/Kelvara.exe", [pkg, released](const httpRequest&) {
    released.wait();
    httpResponse a;
    a.body = pkg;
    return a;
  });
  beginRig r({.base = svc.base(), .publicKey = key.publicKey()});
  auto first = std::async(std::launch::async, [&] { return r.up->beginUpdate(r.pc); });
  ASSERT_EQ(svc.waitFor("/dl/Kelvara.exe", 1).size(), 1u);
  auto second = r.up->beginUpdate(r.pc);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().msg, updaterTexts::busy);
  release.set_value();
  auto v = first.get();
  ASSERT_TRUE(v) << v.error().msg;
  EXPECT_EQ(*v, "1.5.0");
}

TEST(PEReader, BoundsAreChecked) {
  auto machineOf = [](const std::string& b) {
    return peMachine(
        [&](uint64_t at, char* buf, size_t n) -> result<size_t> {
          if (at >= b.size()) return size_t{0};
          size_t k = std::min<size_t>(n, b.size() - at);
          std::memcpy(buf, b.data() + at, k);
          return k;
        },
        b.size());
  };
  EXPECT_EQ(machineOf(test::peBytes(machineX64)), std::optional<uint16_t>(machineX64));
  EXPECT_EQ(machineOf(test::peBytes(0x14c)), std::optional<uint16_t>(0x14c));
  std::string farOff = test::peBytes(machineX64);
  test::put32(farOff, 0x3C, 0xFFFFFFF0u);
  std::string shortOptional = test::peBytes(machineX64, 0);
  shortOptional.resize(0x40 + 24 + 100);
  std::string noSignature = test::peBytes(machineX64);
  noSignature[0x41] = 'X';
  for (auto& bad : {farOff, shortOptional, noSignature, std::string("MZ"), std::string()}) EXPECT_FALSE(machineOf(bad));
}

TEST(PlanFolders, OnlyTheNewestStays) {
  tempFolder t;
  for (int i = 0; i < 3; i++) {
    fs::path p = t.path / (std::string(planPrefix) + std::to_string(i));
    fs::create_directories(p);
    // Made one after another (Windows gives folders no settable time here).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fs::create_directories(t.path / "updates");
  removeOldPlanFolders(t.path);
  EXPECT_EQ(planFolders(t.path), (std::vector<fs::path>{t.path / (std::string(planPrefix) + "2")}));
  EXPECT_TRUE(test::fileThere(t.path / "updates"));
}

}  // namespace
}  // namespace kv
