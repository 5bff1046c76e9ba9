#include "bridge/dragout.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/crypto.h"
#include "bridge/filesys.h"
#include "bridge/service.h"
#include "core/app.h"
#include "tests/bridge/drag_fakes.h"
#include "tests/support/fake_mac.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::fakeMac;
using test::runningAgent;

const long long dragT0 = 1'700'000'000;

bool lowerHex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(DragOutTickets, LiveWhileUsedAndGoWhenIdleAtTheNextDragOut) {
  fakeClock clock;
  dragOutTickets t(clock);
  std::string busy = t.newDragOutTicket({"C:\\a"});
  std::string idle = t.newDragOutTicket({"C:\\b", "C:\\c"});
  EXPECT_EQ(busy.size(), 32u);
  EXPECT_TRUE(lowerHex(busy));
  EXPECT_NE(busy, idle);
  for (int h = 0; h < 5; h++) {
    clock.advance(std::chrono::minutes(59));
    ASSERT_TRUE(t.dragOutPaths(busy)) << h;
  }
  // Idle for hours, yet still there until another drag-out prunes.
  auto p = t.dragOutPaths(idle);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (std::vector<std::string>{"C:\\b", "C:\\c"}));
  clock.advance(std::chrono::hours(2) + std::chrono::minutes(1));
  EXPECT_TRUE(t.dragOutPaths(busy));
  clock.advance(std::chrono::hours(2) + std::chrono::minutes(1));
  t.dragOutPaths(busy);
  std::string fresh = t.newDragOutTicket({"C:\\d"});
  EXPECT_FALSE(t.dragOutPaths(idle));
  EXPECT_TRUE(t.dragOutPaths(busy));
  EXPECT_TRUE(t.dragOutPaths(fresh));
  EXPECT_FALSE(t.dragOutPaths("unknown"));
}

TEST(DragOutReply, KeysInOrderTicketOnlyWithItems) {
  EXPECT_EQ(dragOutReply(7, 42, "", {}), R"({"dragout":7,"id":42,"items":[]})");
  EXPECT_EQ(dragOutReply(18446744073709551615ull, 1, "ab", {{"x.txt", 3, false, "C:\\x.txt"}, {"D", 0, true, "C:\\D"}}),
            R"({"dragout":18446744073709551615,"id":1,"ticket":"ab","items":[)"
            R"({"name":"x.txt","size":3,"dir":false,"path":"C:\\x.txt"},)"
            R"({"name":"D","size":0,"dir":true,"path":"C:\\D"}]})");
}

// A folder tree for the drag-out tests.
class DragOutTree : public ::testing::Test {
 protected:
  DragOutTree() {
    fs::create_directories(top / "Folder" / "sub");
    fs::create_directories(top / "Empty");
    std::ofstream(top / "Folder" / "a.txt") << "hello";
    std::ofstream(top / "Folder" / "sub" / "b.bin") << std::string(3000, 'b');
    std::ofstream(top / "file.txt") << "just a file";
    std::ofstream(top / "secret.txt") << "outside";
    std::error_code ec;
    // Links need a right that Windows (and Wine) may not grant: those cases skip.
    fs::create_symlink(top / "secret.txt", top / "Folder" / "link.txt", ec);
    if (!ec) fs::create_directory_symlink(top, top / "Folder" / "loop", ec);
    links = !ec;
  }
  ~DragOutTree() override {
    std::error_code ec;
    fs::remove_all(top, ec);
  }
  std::string at(const std::string& rel) const { return pathUtf8(top / utf8Path(rel)); }

  fs::path top = fs::temp_directory_path() / ("kv-dragout-" + randHex(6));
  bool links = false;
};

TEST_F(DragOutTree, ItemsOfTheCaughtPathsThatStillExist) {
  auto items = dragOutItems({at("Folder"), at("gone.txt"), at("file.txt")});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name, "Folder");
  EXPECT_TRUE(items[0].dir);
  EXPECT_EQ(items[0].size, 0);
  EXPECT_EQ(items[0].path, at("Folder"));
  EXPECT_EQ(items[1].name, "file.txt");
  EXPECT_FALSE(items[1].dir);
  EXPECT_EQ(items[1].size, 11);
}

// A drag-out answered on a recording session.
class recordingSession final : public dragOutSession {
 public:
  void endDrag() override { ended++; }
  bool send(char type, const std::string& payload) override {
    sent.emplace_back(type, payload);
    return true;
  }
  int ended = 0;
  std::vector<std::pair<char, std::string>> sent;
};

TEST_F(DragOutTree, TheCatchDecidesTheReply) {
  auto ole = std::make_shared<test::fakeDragDrop>();
  dragOutBridge b(dragOutBridge::options{.clock = systemClock(), .ole = ole});
  struct {
    std::string what;
    result<std::vector<std::string>> caught;
    int ended;
    size_t items;
  } cases[] = {
      {"no drag", fail("no drag with files"), 0, 0},
      {"paths gone by now", std::vector<std::string>{at("gone")}, 1, 0},
      {"a folder and a file", std::vector<std::string>{at("Folder"), at("gone"), at("file.txt")}, 1, 2},
  };
  for (auto& c : cases) {
    ole->caught = c.caught;
    recordingSession s;
    b.dragOut(s, 9, 33);
    EXPECT_EQ(s.ended, c.ended) << c.what;
    ASSERT_EQ(s.sent.size(), 1u) << c.what;
    EXPECT_EQ(s.sent[0].first, 'D');
    auto j = parseJSON(s.sent[0].second);
    ASSERT_TRUE(j) << c.what;
    EXPECT_EQ((*j)["dragout"], 9);
    EXPECT_EQ((*j)["id"], 33);
    EXPECT_EQ((*j)["items"].size(), c.items) << c.what;
    EXPECT_EQ(j->contains("ticket"), c.items > 0) << c.what;
    if (c.items > 0) {
      // The ticket keeps every caught path, the vanished one too.
      auto p = b.tickets().dragOutPaths((*j)["ticket"].get<std::string>());
      ASSERT_TRUE(p);
      EXPECT_EQ(p->size(), 3u);
    }
  }
}

// Without the system's drag and drop handed in, nothing is caught: the Mac
// hears of an empty drag and no ticket is made; a drop fails as not built.
TEST(DragOutNotBuilt, NothingIsCaughtOrDropped) {
  dragOutBridge b(dragOutBridge::options{.clock = systemClock()});
  recordingSession s;
  b.dragOut(s, 9, 33);
  EXPECT_EQ(s.ended, 0);
  ASSERT_EQ(s.sent.size(), 1u);
  auto j = parseJSON(s.sent[0].second);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["items"].size(), 0u);
  EXPECT_FALSE(j->contains("ticket"));
  auto dropped = dragDropNotBuilt{}.oleDrop(0, "C:\\x", {"C:\\x\\a"}, 1, 2, false);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().msg, "dropping files isn’t available on this system");
}

// A PC agent paired with a fake Mac, serving a ticket over the tree.
class DragOutServe : public DragOutTree {
 protected:
  DragOutServe() {
    clock.setUnixNanos(dragT0 * 1'000'000'000LL);
    peerServices h;
    h.bridge = std::make_shared<bridgeHandlers>(bridgeParts{.dragOut = out});
    pc = std::make_unique<runningAgent>(clock, &mac, h);
    ticket = out->tickets().newDragOutTicket({at("Folder"), at("file.txt"), at("Empty")});
  }
  ~DragOutServe() override { pc.reset(); }

  struct get {
    std::string query{};
    std::optional<std::string> t{};  // signed ticket; the query's own when unset
    std::optional<long long> ts{};
    std::string method = "GET";
  };
  httpClientResponse fetch(const get& g) {
    std::string ts = std::to_string(g.ts.value_or(dragT0));
    std::string signedTicket = g.t.value_or(ticket);
    std::string q = "t=" + ticket + (g.query.empty() ? "" : "&" + g.query);
    auto r = mac.send(pc->port(), fakeMac::make(g.method, "/v1/dragout?" + q, "", ts,
                                                mac.sign("dragout|" + ts + "|" + signedTicket)));
    EXPECT_TRUE(r) << r.error().msg;
    return r ? *r : httpClientResponse{};
  }

  fakeClock clock;
  fakeMac mac{fakeMac::with(clock)};
  std::shared_ptr<dragOutBridge> out = std::make_shared<dragOutBridge>(
      dragOutBridge::options{.clock = clock, .ole = std::make_shared<test::fakeDragDrop>()});
  std::unique_ptr<runningAgent> pc;
  std::string ticket;
};

TEST_F(DragOutServe, ListingsLeaveLinksOut) {
  auto r = fetch({.query = "i=0&list=1"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  auto j = parseJSON(r.body);
  ASSERT_TRUE(j && j->is_array()) << r.body;
  std::vector<std::string> seen;
  for (auto& e : *j)
    seen.push_back(e["rel"].get<std::string>() + " " + std::to_string(e["size"].get<long long>()) +
                   (e["dir"].get<bool>() ? " dir" : ""));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt 5", "sub 0 dir", "sub/b.bin 3000"}));
  // A file item and an empty folder list nothing.
  for (const char* q : {"i=1&list=1", "i=2&list=1"}) {
    r = fetch({.query = q});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null\n") << q;
  }
}

TEST_F(DragOutServe, FilesComeWhole) {
  struct {
    std::string query{};
    std::string body;
  } cases[] = {
      {"i=1", "just a file"},
      {"i=0&rel=a.txt", "hello"},
      {"i=0&rel=sub%2Fb.bin", std::string(3000, 'b')},
      {"i=0&rel=sub%5Cb.bin", std::string(3000, 'b')},
      {"i=0&rel=.%2F%2Fa.txt", "hello"},
  };
  for (auto& c : cases) {
    auto r = fetch({.query = c.query});
    EXPECT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(r.headers.get("Content-Type"), "application/octet-stream") << c.query;
    EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(c.body.size())) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
}

TEST_F(DragOutServe, RefusalsAndMisses) {
  struct {
    std::string what;
    get g;
    int status;
    std::string body;
  } cases[] = {
      {"climbing out", {.query = "i=0&rel=..%5Csecret.txt"}, 400, "bad name\n"},
      {"a drive or stream", {.query = "i=0&rel=a%3Ab"}, 400, "bad name\n"},
      {"a folder", {.query = "i=0&rel=sub"}, 400, "not a file\n"},
      {"a folder item", {.query = "i=2"}, 400, "not a file\n"},
      {"no such file", {.query = "i=0&rel=nope.txt"}, 404, "not found\n"},
      {"index -1", {.query = "i=-1"}, 404, "not found\n"},
      {"index past the end", {.query = "i=3"}, 404, "not found\n"},
      {"no index", {.query = ""}, 404, "not found\n"},
      {"index not a number", {.query = "i=1x"}, 404, "not found\n"},
      {"signed for another ticket", {.query = "i=1", .t = std::string(32, 'a')}, 401, "unauthorized\n"},
      {"601 s old", {.query = "i=1", .ts = dragT0 - 601}, 401, "unauthorized\n"},
      {"600 s ahead", {.query = "i=1", .ts = dragT0 + 600}, 200, "just a file"},
      {"POST", {.query = "i=1", .method = "POST"}, 401, "unauthorized\n"},
  };
  for (auto& c : cases) {
    auto r = fetch(c.g);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.body, c.body) << c.what;
  }
  std::string ts = std::to_string(dragT0);
  auto r = mac.send(pc->port(), fakeMac::make("GET", "/v1/dragout?t=" + std::string(32, 'f') + "&i=0", "", ts,
                                              mac.sign("dragout|" + ts + "|" + std::string(32, 'f'))));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST_F(DragOutServe, LinksInsideTheItemAreNeverFollowed) {
  if (!links) GTEST_SKIP() << "no symbolic links here";
  for (const char* q : {"i=0&rel=link.txt", "i=0&rel=loop%2Fsecret.txt", "i=0&rel=loop%2FFolder%2Fa.txt"}) {
    auto r = fetch({.query = q});
    EXPECT_EQ(r.status, 404) << q << ": " << r.body;
  }
}

}  // namespace
}  // namespace kv
