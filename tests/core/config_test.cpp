#include "core/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "base/env.h"
#include "base/files.h"
#include "base/process.h"
#include "base/protect.h"
#include "core/secrets.h"
#include "tests/core/testutil.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using kv::testing::envGuard;
using kv::testing::tempDir;

Config fullConfig() {
  Config c;
  c.deviceId = "0123456789abcdef";
  c.deviceName = "Anna’s PC";
  c.pairKey = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  Peer p;
  p.id = "c0ffee00c0ffee00";
  p.name = "Mac Studio";
  p.os = "macos";
  p.user = "anna";
  p.port = 47800;
  p.hosts = {"192.168.1.20", "100.101.102.103"};
  p.shares = {{"Macintosh HD", "/", "Macintosh HD"}, {"Work", "", "Work"}};
  p.remote = true;
  p.macs = {"aa:bb:cc:dd:ee:ff"};
  p.native = true;
  c.peer = p;
  c.shares = {{"WIN-C", "C:\\", "C:"}};
  c.loginUser = "anna";
  c.letters = {{"Work", "Y:"}, {"archive", "X:"}, {"Macintosh HD", "Z:"}};
  c.autoMount = false;
  c.remotePaired = true;
  c.remoteQuality = "high";
  c.remoteFps = 60;
  c.pcScreen = true;
  c.accountToken = "tok-123";
  c.accountEmail = "anna@example.com";
  return c;
}

std::string fixture(const std::string& name) {
  auto text = readFile(kv::testing::testdata(name), 1 << 20);
  EXPECT_TRUE(text) << text.error().msg;
  return text.value_or("");
}

// The file format: key order, omitempty, sorted letters, two-space indent,
// no final newline. The token is shown plain here; its protected form is
// checked below.
TEST(Config, GoldenFiles) {
  auto full = encodeConfig(fullConfig(), false);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, fixture("config_full.json"));

  Config minimal;
  minimal.deviceId = "0123456789abcdef";
  minimal.deviceName = "PC";
  minimal.letters = {};  // an empty map is left out like a missing one
  auto small = encodeConfig(minimal, false);
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, fixture("config_minimal.json"));
}

TEST(Config, DecodesWhatItWrites) {
  Config back;
  ASSERT_TRUE(decodeConfigOver(fixture("config_full.json"), back));
  EXPECT_EQ(back, fullConfig());
}

TEST(Config, DecodeKeepsDefaultsAndOddValues) {
  Config c;
  ASSERT_TRUE(decodeConfigOver(R"({"deviceId":"abc","autoMount":"yes","remoteFps":60.0,"peer":null,
    "letters":{"A":"Z:","B":5},"future":{"x":[1,2]}})",
                               c));
  EXPECT_EQ(c.deviceId, "abc");
  EXPECT_TRUE(c.autoMount);  // a value of another type leaves the default
  EXPECT_TRUE(c.clipSync);
  EXPECT_TRUE(c.pauseWhileGaming);
  EXPECT_EQ(c.remoteFps, 60);
  EXPECT_FALSE(c.peer);
  EXPECT_EQ(c.letters, (std::map<std::string, std::string>{{"A", "Z:"}}));

  // Peers written with null lists by an older version still load.
  Config n;
  ASSERT_TRUE(decodeConfigOver(R"({"peer":{"id":"m","hosts":null,"shares":null,"port":7}})", n));
  ASSERT_TRUE(n.peer);
  EXPECT_EQ(n.peer->id, "m");
  EXPECT_EQ(n.peer->port, 7);
  EXPECT_TRUE(n.peer->hosts.empty());
}

TEST(Config, PartialDecodeKeepsWhatCameBeforeTheFault) {
  struct {
    std::string text;
    std::string id, name, pairKey;
    bool autoMount;
    bool hasPeer;
  } cases[] = {
      // Cut in the middle of the peer record: keys before it stay, the peer
      // and everything after it keep their defaults.
      {R"({"deviceId":"id1","deviceName":"n1","pairKey":"k1","peer":{"id":"m","name":)", "id1", "n1", "k1", true,
       false},
      {R"({"deviceId":"id2","autoMount":false,"clipSync":tru)", "id2", "", "", false, false},
      {R"({"deviceId":"id3", garbage "deviceName":"n3"})", "id3", "", "", true, false},
      {R"({"deviceId":"id4","peer":{"id":"m","hosts":[]},"pairKey":"k4",,})", "id4", "", "k4", true, true},
      {"", "", "", "", true, false},
      {"not json", "", "", "", true, false},
      {R"(["deviceId"])", "", "", "", true, false},
  };
  for (const auto& c : cases) {
    Config got;
    EXPECT_FALSE(decodeConfigOver(c.text, got)) << c.text;
    EXPECT_EQ(got.deviceId, c.id) << c.text;
    EXPECT_EQ(got.deviceName, c.name) << c.text;
    EXPECT_EQ(got.pairKey, c.pairKey) << c.text;
    EXPECT_EQ(got.autoMount, c.autoMount) << c.text;
    EXPECT_EQ(got.peer.has_value(), c.hasPeer) << c.text;
    EXPECT_TRUE(got.clipSync) << c.text;
  }
}

TEST(Config, EnvPort) {
  struct {
    std::optional<std::string> value;
    uint16_t want;
  } cases[] = {
      {std::nullopt, 47800},
      {"", 47800},
      {"0", 47800},
      {"65536", 47800},
      {"abc", 47800},
      {"12ab", 47800},
      {"-5", 47800},
      {"+800", 800},
      {"1", 1},
      {"65535", 65535},
      {" 80", 47800},
      {"+", 47800},
      {"99999999999999999999", 47800},
      {"0080", 80},
  };
  for (const auto& c : cases) {
    envGuard env{{"KV_TEST_PORT", c.value}};
    EXPECT_EQ(envPort("KV_TEST_PORT", 47800), c.want) << c.value.value_or("(unset)");
  }
}

TEST(Config, DeviceNameFromHost) {
  struct {
    std::string host, want;
  } cases[] = {
      {"studio.local", "studio"},       {".local", "Computer"},   {"", "Computer"},
      {"STUDIO.LOCAL", "STUDIO.LOCAL"}, {"x.locals", "x.locals"}, {"a.local.local", "a.local"},
  };
  for (const auto& c : cases) EXPECT_EQ(deviceNameFromHost(c.host), c.want) << c.host;
}

TEST(Config, SettingsFolder) {
  {
    envGuard env{{"TESMORA_HOME", "/some/where"}};
    EXPECT_EQ(configDir(), fs::path("/some/where"));
    EXPECT_EQ(configPath(), fs::path("/some/where") / "config.json");
  }
  envGuard env{{"TESMORA_HOME", ""}};
  EXPECT_EQ(configDir().filename(), fs::path("Tesmora"));
}

class ConfigFolder : public ::testing::Test {
 protected:
  tempDir home_{"config"};
  fs::path dir_ = home_.path() / "nested" / "Tesmora";
  envGuard env_{{"TESMORA_HOME", dir_.string()}};
};

TEST_F(ConfigFolder, FirstLoadFillsAndSaves) {
  Config c = loadConfig();
  EXPECT_TRUE(fs::is_directory(dir_));
  ASSERT_EQ(c.deviceId.size(), 16u);
  EXPECT_EQ(c.deviceId.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(c.deviceName.empty());
  auto text = readFile(dir_ / "config.json", 1 << 20);
  ASSERT_TRUE(text);
  Config back;
  ASSERT_TRUE(decodeConfigOver(*text, back));
  EXPECT_EQ(back.deviceId, c.deviceId);
  EXPECT_TRUE(back.autoMount && back.clipSync && back.pauseWhileGaming);
  EXPECT_NE(text->find("\"autoMount\": true"), std::string::npos);
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir_).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir_ / "config.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
  // A second load keeps the identity and writes nothing new.
  auto before = fs::last_write_time(dir_ / "config.json");
  Config again = loadConfig();
  EXPECT_EQ(again.deviceId, c.deviceId);
  EXPECT_EQ(fs::last_write_time(dir_ / "config.json"), before);
}

TEST_F(ConfigFolder, BrokenFileKeepsTheDecodedPartAndFillsTheRest) {
  fs::create_directories(dir_);
  ASSERT_TRUE(writeFileAtomic(dir_ / "config.json", R"({"deviceName":"Kept","pairKey":"pk","peer":{"id")"));
  Config c = loadConfig();
  EXPECT_EQ(c.deviceName, "Kept");
  EXPECT_EQ(c.pairKey, "pk");
  EXPECT_FALSE(c.peer);
  EXPECT_EQ(c.deviceId.size(), 16u);
  // The filled record was saved whole.
  Config back;
  EXPECT_TRUE(decodeConfigOver(*readFile(dir_ / "config.json", 1 << 20), back));
  EXPECT_EQ(back.deviceId, c.deviceId);
}

// The copies kept aside beside a file.
std::vector<fs::path> damagedCopies(const fs::path& file) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().starts_with(file.filename().string() + ".damaged-")) out.push_back(e.path());
  return out;
}

// A file that does not decode whole is copied aside and named in the log
// before the filled record is saved over it.
TEST_F(ConfigFolder, ADamagedFileIsCopiedAsideBeforeTheSave) {
  const std::string whole = *encodeConfig(fullConfig(), false);
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"first byte", "[" + whole.substr(1)},
      {"empty", ""},
      {"garbage", "\x01\x02 not json"},
      {"cut early", whole.substr(0, whole.size() / 3)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path home = home_.path() / ("case" + std::to_string(n++));
    envGuard env{{"TESMORA_HOME", home.string()}};
    fs::create_directories(home);
    ASSERT_TRUE(writeFilePrivate(home / "config.json", c.text));
    test::logCapture log(test::logCapture::containing("config.json"));
    Config loaded = loadConfig();
    EXPECT_EQ(loaded.deviceId.size(), 16u);
    auto copies = damagedCopies(home / "config.json");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readFile(copies[0], 1 << 20).value_or("x"), c.text);
    EXPECT_EQ(log.count(copies[0].filename().string()), 1u) << ::testing::PrintToString(log.lines());
    // Saved whole again where the id or the name had to be filled; else
    // left as it stands until the next save.
    auto now = readFile(home / "config.json", 1 << 20);
    Config back;
    EXPECT_TRUE(now && (*now == c.text || decodeConfigOver(*now, back)));
  }
  // A whole file makes no copy.
  fs::create_directories(dir_);
  ASSERT_TRUE(writeFilePrivate(dir_ / "config.json", whole));
  (void)loadConfig();
  EXPECT_TRUE(damagedCopies(dir_ / "config.json").empty());
}

// Each kept file of the settings folder, its save stopped after each step as
// a kill would stop it: the old content or the new one, never another.
TEST_F(ConfigFolder, KeptFilesStoppedAfterAnyStepHoldTheOldOrTheNew) {
  struct keptFile {
    const char* name;
    std::function<bool(const std::string&)> save;
    std::function<std::string()> load;
  };
  const keptFile files[] = {
      {"config.json",
       [](const std::string& v) {
         Config c = fullConfig();
         c.deviceName = v;
         return c.save().has_value();
       },
       [] {
         Config c;
         auto t = readFile(configPath(), 1 << 20);
         return t && decodeConfigOver(*t, c) ? c.deviceName : std::string("damaged");
       }},
      {"secret.bin", [](const std::string& v) { return saveSecret(v).has_value(); }, [] { return loadSecret(); }},
      {"share-cred.bin", [](const std::string& v) { return saveShareCred("kv-share", v).has_value(); },
       [] { return loadShareCred().second; }},
  };
  const struct {
    writeStep step;
    bool landed;
  } steps[] = {{writeStep::written, false},
               {writeStep::flushed, false},
               {writeStep::renamed, true},
               {writeStep::folderFlushed, true}};
  fs::create_directories(dir_);
  for (const auto& f : files) {
    for (const auto& st : steps) {
      SCOPED_TRACE(std::string(f.name) + " after " + writeStepName(st.step));
      ASSERT_TRUE(f.save("old value"));
      setWriteStopHook(
          [&](const fs::path& target, writeStep s) { return target.filename() == f.name && s == st.step; });
      EXPECT_FALSE(f.save("new value"));
      setWriteStopHook({});
      EXPECT_EQ(f.load(), st.landed ? "new value" : "old value");
      EXPECT_TRUE(damagedCopies(dir_ / f.name).empty());
    }
  }
}

#ifndef _WIN32
// A damaged key is replaced: the secrets sealed under it are said lost once
// and the next saves work again.
TEST_F(ConfigFolder, ADamagedProtectKeyIsReplaced) {
  fs::create_directories(dir_);
  ASSERT_TRUE(saveSecret("old password"));
  ASSERT_TRUE(saveShareCred("kv-share", "old"));
  ASSERT_TRUE(writeFilePrivate(dir_ / "protect.key", "short"));
  test::logCapture log;
  EXPECT_EQ(loadSecret(), "");
  EXPECT_EQ(loadShareCred().second, "");
  EXPECT_EQ(log.count("are lost"), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(damagedCopies(dir_ / "protect.key").size(), 1u);
  EXPECT_TRUE(damagedCopies(dir_ / "secret.bin").empty()) << "said once, for the key";
  EXPECT_EQ(fs::file_size(dir_ / "protect.key"), 32u);
  ASSERT_TRUE(saveSecret("new password"));
  EXPECT_EQ(loadSecret(), "new password");
}
#endif

// A secret file that does not open is copied aside and logged; it reads as
// absent, so the page asks for the password again.
TEST_F(ConfigFolder, ADamagedSecretIsCopiedAsideAndReadsAsAbsent) {
  fs::create_directories(dir_);
  ASSERT_TRUE(saveSecret("pw"));
  ASSERT_TRUE(writeFilePrivate(secretPath(), "not base64!"));
  test::logCapture log(test::logCapture::containing("secret.bin"));
  EXPECT_EQ(loadSecret(), "");
  auto copies = damagedCopies(secretPath());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(log.count(copies[0].filename().string()), 1u);
}

TEST_F(ConfigFolder, UnreadableFileIsNotReplacedAtLoad) {
  fs::create_directories(dir_);
  // Too large to read: the load keeps it rather than writing defaults over it.
  std::string big = R"({"deviceId":"0123456789abcdef","deviceName":"PC","pad":")" + std::string(17 << 20, 'x') + "\"}";
  ASSERT_TRUE(writeFilePrivate(dir_ / "config.json", big));
  Config c = loadConfig();
  EXPECT_EQ(c.deviceId.size(), 16u);
  EXPECT_EQ(fs::file_size(dir_ / "config.json"), big.size());
}

TEST_F(ConfigFolder, TokenIsProtectedInTheFile) {
  fs::create_directories(dir_);
  Config c = fullConfig();
  c.accountToken = "secret-token-value";
  ASSERT_TRUE(c.save());
  auto text = readFile(dir_ / "config.json", 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("secret-token-value"), std::string::npos);
  EXPECT_NE(text->find("\"accountToken\": \""), std::string::npos);
  EXPECT_EQ(loadConfig().accountToken, "secret-token-value");

  // A plain token of an older file still reads, and is protected at the next save.
  ASSERT_TRUE(writeFileAtomic(dir_ / "config.json",
                              R"({"deviceId":"0123456789abcdef","deviceName":"PC","accountToken":"plain-old-token"})"));
  Config old = loadConfig();
  EXPECT_EQ(old.accountToken, "plain-old-token");
  ASSERT_TRUE(old.save());
  EXPECT_EQ(readFile(dir_ / "config.json", 1 << 20)->find("plain-old-token"), std::string::npos);
  EXPECT_EQ(loadConfig().accountToken, "plain-old-token");
}

TEST_F(ConfigFolder, ReadOnlyNeverWrites) {
  configReadOnly = true;
  Config c = loadConfig();  // would save a new id
  c.deviceName = "changed";
  EXPECT_TRUE(c.save());
  configReadOnly = false;
  EXPECT_FALSE(fs::exists(dir_ / "config.json"));
}

TEST_F(ConfigFolder, SaveFailureKeepsTheOldFile) {
  Config c = loadConfig();
  auto before = readFile(dir_ / "config.json", 1 << 20);
  ASSERT_TRUE(before);
  // A folder in the way of the temporary file makes the write fail.
  fs::create_directories(dir_ / "config.json.tmp" / "x");
  c.deviceName = "new name";
  EXPECT_FALSE(c.save());
  EXPECT_EQ(*readFile(dir_ / "config.json", 1 << 20), *before);
}

TEST_F(ConfigFolder, ProtectedSecretFiles) {
  fs::create_directories(dir_);
  const fs::path f = dir_ / "secret.bin";
  ASSERT_TRUE(saveProtected(f, "hunter2 ünïcode"));
  auto raw = readFile(f, 1 << 20);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find("hunter2"), std::string::npos);
  auto back = loadProtected(f);
  ASSERT_TRUE(back) << back.error().msg;
  EXPECT_EQ(*back, "hunter2 ünïcode");
#ifndef _WIN32
  EXPECT_EQ(fs::status(f).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir_ / "protect.key").permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
  // White space around the text is ignored; damage is an error, not garbage.
  ASSERT_TRUE(writeFilePrivate(f, "\n  " + *raw + "  \r\n"));
  EXPECT_EQ(loadProtected(f).value_or(""), "hunter2 ünïcode");
  std::string bad = *raw;
  bad[bad.size() / 2] = bad[bad.size() / 2] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(writeFilePrivate(f, bad));
  EXPECT_FALSE(loadProtected(f));
  ASSERT_TRUE(writeFilePrivate(f, "not base64 at all!"));
  EXPECT_FALSE(loadProtected(f));
  // The empty text removes the file.
  ASSERT_TRUE(saveProtected(f, ""));
  EXPECT_FALSE(fs::exists(f));
  EXPECT_FALSE(loadProtected(f));
}

// ---- Killing the process while it saves never leaves a torn config.json.
// The test program runs itself as the saving child.

constexpr int childShares = 60;

Config loopConfig(const std::string& name) {
  Config c = fullConfig();
  c.deviceName = name;
  c.shares.clear();
  for (int i = 0; i < childShares; i++)
    c.shares.push_back({"WIN-" + std::to_string(i), std::string(200, 'p'), "label " + std::to_string(i)});
  return c;
}

const bool saveLoopChild = [] {
  if (envOr("KELVARA_CORE_CHILD") != "saveloop") return false;
  std::string tag = envOr("KELVARA_CHILD_TAG");
  for (long n = 0;; n++) (void)loopConfig(tag + "-" + std::to_string(n)).save();
  std::_Exit(0);
}();

bool wholeConfig(const fs::path& p, std::string* why) {
  auto text = readFile(p, 1 << 20);
  if (!text) return *why = "missing: " + text.error().msg, false;
  if (text->empty()) return *why = "empty", false;
  Config c;
  if (!decodeConfigOver(*text, c)) return *why = "torn: " + text->substr(0, 80), false;
  if (c.deviceId != "0123456789abcdef" || c.shares.size() != childShares) return *why = "wrong record", false;
  return true;
}

TEST_F(ConfigFolder, KilledDuringSaveLeavesAWholeFile) {
  fs::create_directories(dir_);
  ASSERT_TRUE(loopConfig("start").save());
#ifdef _WIN32
  const int rounds = 8;  // process starts are slow under Wine
#else
  const int rounds = 25;
#endif
  std::mt19937 rnd(std::random_device{}());
  for (int round = 0; round < rounds; round++) {
    const std::string tag = "round" + std::to_string(round);
    processSpec s;
    s.exe = kv::testing::selfPath().string();
    s.extraEnv = {{"KELVARA_CORE_CHILD", "saveloop"}, {"KELVARA_CHILD_TAG", tag}, {"TESMORA_HOME", dir_.string()}};
    auto child = startProcess(s);
    ASSERT_TRUE(child) << child.error().msg;
    // Wait until this child has saved at least once, then kill it at a
    // random moment of its loop.
    ASSERT_TRUE(test::eventually([&] {
      auto text = readFile(dir_ / "config.json", 1 << 20);
      return text && text->find("\"" + tag + "-") != std::string::npos;
    })) << "the child never saved";
    std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 20000));
    child->kill();
    ASSERT_TRUE(child->wait(std::chrono::seconds(30)));
    std::string why;
    ASSERT_TRUE(wholeConfig(dir_ / "config.json", &why)) << "round " << round << ": " << why;
  }
}

}  // namespace
}  // namespace kv
