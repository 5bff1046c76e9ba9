#include "upkeep/netdrives.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace kv {
namespace {

// The WNet calls in memory: drive bits, connections, and the codes that the
// next connection attempts answer.
class fakeWnet final : public wnetApi {
 public:
  uint32_t bits = 0;
  std::map<std::string, std::string> conns;  // local (or remote when none) -> remote
  std::map<std::string, uint32_t> getCodes;  // a code other than "not connected" for a free letter
  std::deque<uint32_t> addCodes;             // answers of the next adds; empty: success
  struct add {
    std::string local, remote;
    bool withCred;
  };
  std::vector<add> adds;
  std::vector<std::pair<std::string, bool>> cancels;
  std::map<std::string, std::string> labels;
  int calls = 0;

  uint32_t getConnection(const std::string& local, std::string& remote) override {
    ++calls;
    if (auto it = conns.find(local); it != conns.end()) return remote = it->second, 0;
    if (auto it = getCodes.find(local); it != getCodes.end()) return it->second;
    return 2250;
  }
  uint32_t logicalDrives() override { return ++calls, bits; }
  uint32_t addConnection(const std::string& local, const std::string& remote, bool withCred, const std::string&,
                         const std::string&) override {
    ++calls;
    adds.push_back({local, remote, withCred});
    uint32_t c = 0;
    if (!addCodes.empty()) c = addCodes.front(), addCodes.pop_front();
    if (c == 0) conns[local] = remote;
    return c;
  }
  uint32_t cancelConnection(const std::string& name, bool force) override {
    ++calls;
    cancels.emplace_back(name, force);
    return conns.erase(name) ? 0 : 2250;
  }
  std::vector<std::pair<std::string, std::string>> connections() override {
    ++calls;
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, v] : conns) out.emplace_back(k.size() == 2 ? k : "", v);
    return out;
  }
  void setMountLabel(const std::string& key, const std::string& label) override { labels[key] = label; }
};

uint32_t bit(char l) { return 1u << (l - 'A'); }

struct Drives : ::testing::Test {
  std::shared_ptr<fakeWnet> api = std::make_shared<fakeWnet>();
  netDrives d{api, [] { return std::vector<Share>{{.name = "WIN-C", .path = "C:\\", .label = "C:"}}; }};
};

TEST(WinErrText, Sentences) {
  EXPECT_EQ(winErrText(121), "Network path not found");
  EXPECT_EQ(winErrText(1907), "The other account’s password has expired");
  EXPECT_EQ(winErrText(1), "Windows error code 1");
  EXPECT_TRUE(isAuthErr(driveErr{winErrText(1326), 1326}));
  EXPECT_FALSE(isAuthErr(driveErr{winErrText(1219), 1219}));
}

TEST_F(Drives, PickLetters) {
  api->bits = bit('A') | bit('C') | bit('Z') | bit('Y') | bit('X');
  std::vector<std::string> wToG;
  for (char l = 'W'; l >= 'G'; --l)
    if (l != 'M') wToG.push_back(std::string(1, l) + ":");
  auto withM = wToG;
  withM.insert(withM.begin(), "M:");
  EXPECT_EQ(d.pickLetters("M:"), withM);
  EXPECT_EQ(d.pickLetters("m:"), withM);
  for (const char* ignored : {"", "M", "MM:"}) {
    auto all = wToG;
    all.insert(all.begin() + 10, "M:");  // W..N, then M in its place
    EXPECT_EQ(d.pickLetters(ignored), all) << ignored;
  }
  // M: taken, or remembered for a connection that is unavailable now.
  api->getCodes["M:"] = 1201;
  EXPECT_EQ(d.pickLetters("M:"), wToG);
  // A preferred letter below G is used only as the preferred one.
  EXPECT_EQ(d.pickLetters("E:").front(), "E:");
}

TEST_F(Drives, MapsAndLabels) {
  auto r = d.mountShare("10.0.0.2", "Users", "mac", "pw", "Mac - Users", "");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, "Z:");
  EXPECT_EQ(api->adds.at(0).remote, "\\\\10.0.0.2\\Users");
  EXPECT_TRUE(api->adds.at(0).withCred);
  EXPECT_EQ(api->labels["##10.0.0.2#Users"], "Mac - Users");
  EXPECT_EQ(d.listMounts(), (std::vector<Mount>{{.host = "10.0.0.2", .share = "Users", .target = "Z:"}}));
  // Without a user name: the current Windows credentials.
  ASSERT_TRUE(d.mountShare("10.0.0.2", "Data", "", "", "", ""));
  EXPECT_FALSE(api->adds.back().withCred);
  EXPECT_TRUE(d.unmountShare("", "", "Z:", false));
  EXPECT_TRUE(d.unmountShare("", "", "Q:", false)) << "not connected is no error";
  EXPECT_EQ(d.localShares({}).size(), 1u);
}

TEST_F(Drives, LetterInUseFiveTimesFails) {
  api->addCodes = {85, 85, 85, 85, 85, 85, 85};
  auto r = d.mountShare("mac", "Users", "u", "p", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "Drive letter in use");
  EXPECT_EQ(r.error().code, 85u);
  EXPECT_EQ(api->adds.size(), 5u);
}

TEST_F(Drives, CredentialConflictClosesOnlyOurOwnAndIPC) {
  // One mapping of ours and one the user made to the same Mac.
  ASSERT_TRUE(d.mountShare("mac", "Users", "u", "p", "", ""));  // Z:
  api->conns["K:"] = "\\\\MAC\\Photos";                         // the user's own
  api->conns["\\\\mac\\IPC$"] = "\\\\mac\\IPC$";
  api->adds.clear();
  api->addCodes = {1219, 1219, 1219};
  auto r = d.mountShare("mac", "Data", "u", "p", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "There’s an open connection to this computer as a different user. Close it first");
  ASSERT_EQ(api->adds.size(), 3u);
  EXPECT_TRUE(api->adds[0].withCred);
  EXPECT_FALSE(api->adds[1].withCred);
  EXPECT_TRUE(api->adds[2].withCred);
  EXPECT_EQ(api->cancels, (std::vector<std::pair<std::string, bool>>{{"Z:", false}, {"\\\\mac\\IPC$", false}}));
  EXPECT_TRUE(api->conns.count("K:"));

  // The retry without credentials reuses the connection that exists.
  api->adds.clear();
  api->addCodes = {1219, 0};
  EXPECT_TRUE(d.mountShare("mac", "Data", "u", "p", "", ""));
}

TEST_F(Drives, UnmountReportsOtherCodes) {
  struct failing final : wnetApi {
    uint32_t getConnection(const std::string&, std::string&) override { return 2250; }
    uint32_t logicalDrives() override { return 0; }
    uint32_t addConnection(const std::string&, const std::string&, bool, const std::string&,
                           const std::string&) override {
      return 5;
    }
    uint32_t cancelConnection(const std::string&, bool) override { return 2401; }
    std::vector<std::pair<std::string, std::string>> connections() override { return {}; }
    void setMountLabel(const std::string&, const std::string&) override {}
  };
  netDrives f{std::make_shared<failing>(), nullptr};
  EXPECT_EQ(f.unmountShare("", "", "Z:", false).error().msg, "There are open files on the disk");
  EXPECT_EQ(f.mountShare("mac", "Users", "", "", "", "").error().msg, "Access denied");
}

TEST_F(Drives, BadNamesAreRefusedBeforeAnyCall) {
  const std::pair<const char*, const char*> bad[] = {
      {"mac\\x", "Users"}, {"mac", "a\\b"}, {"mac", "a/b"}, {"mac", "c:"}, {"mac", ".."},
      {"mac", "a..b"},     {"mac", "a\nb"}, {"mac", ""},    {"", "Users"}, {"m/ac", "Users"},
  };
  for (const auto& [host, share] : bad) {
    auto r = d.mountShare(host, share, "u", "p", "", "");
    EXPECT_FALSE(r) << host << " " << share;
  }
  EXPECT_EQ(api->calls, 0);
}

}  // namespace
}  // namespace kv
