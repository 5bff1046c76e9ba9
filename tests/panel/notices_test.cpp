#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "panel/notices.h"
#include "tests/support/eventually.h"

using namespace kv;
using namespace std::chrono_literals;

TEST(Notices, AppNames) {
  startAppList apps = {{"Outlook", "Microsoft.Office.OUTLOOK.EXE.15"}, {"Files", "Microsoft.Windows.Explorer"}};
  struct row {
    const char* id;
    const char* want;
  } rows[] = {
      {"Contoso.Mail_8wekyb3d8bbwe!App", "Mail"},
      {"microsoft.office.outlook.exe.15", "Outlook"},
      {"Microsoft.Windows.Explorer", "Files"},
      {"Microsoft.Windows.Defender", "Defender"},
      {"C:\\Tools\\Backup\\Backup", "Backup"},
      {"Windows.SystemToast.Calendar", "Calendar"},
      {"_hidden.app", "app"},
      {"Slack_abc", "Slack_abc"},
      {"trailing.", "trailing."},
      {"Chrome", "Chrome"},
      {"", ""},
  };
  for (auto& r : rows) EXPECT_EQ(noticeAppName(r.id, apps), r.want) << r.id;
}

TEST(Notices, ToastTexts) {
  using tp = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(
      toastText("<toast><visual><binding><text>Hi</text><text> a </text><text>b</text></binding></visual></toast>"),
      (tp{{"Hi", "a\nb"}}));
  EXPECT_EQ(toastText("<toast><visual><binding><text> </text></binding></visual></toast>"), tp{});
  EXPECT_EQ(toastText("<toast><visual><binding><text> </text></binding><binding><text>T</text></binding></visual>"
                      "</toast>"),
            (tp{{"T", ""}}));
  EXPECT_EQ(toastText("<toast><binding><text>outside visual</text></binding></toast>"), tp{});
  EXPECT_EQ(toastText("<toast><visual>"), tp{});
  EXPECT_EQ(toastText(""), tp{});
}

TEST(Notices, RecordKeys) {
  winNotice n{7, 1700000000, "app.id", "App", "Title", "Line 1\nLine 2"};
  json j = n;
  EXPECT_EQ(dumpJSON(j),
            R"({"id":7,"at":1700000000,"app":"app.id","appName":"App","title":"Title","body":"Line 1\nLine 2"})");
  EXPECT_EQ(j.get<winNotice>(), n);
}

namespace {

struct watchRig {
  fakeClock clock;
  std::optional<std::string> peer = std::string("mac-1");
  std::mutex mu;  // the watcher's own task fetches too
  std::vector<int64_t> asked;
  std::set<std::thread::id> fetchThreads;
  result<std::vector<winNotice>> next = std::vector<winNotice>{};
  noticeWatcher w{deps()};

  noticeWatcher::deps deps() {
    noticeWatcher::deps d{.clock = clock};
    d.activePeer = [this] { return peer; };
    d.fetch = [this](int64_t since) {
      std::lock_guard lk(mu);
      asked.push_back(since);
      fetchThreads.insert(std::this_thread::get_id());
      return next;
    };
    return d;
  }
  winNotice at(int64_t id, long long agoSeconds) {
    return winNotice{id, clock.unixSeconds() - agoSeconds, "a", "A", "t" + std::to_string(id), ""};
  }
  // Reads the queue without starting the watcher's own task, whose polls
  // would race the test's.
  std::vector<int64_t> pendingIds() {
    std::vector<int64_t> ids;
    for (auto& n : w.takePending()) ids.push_back(n.ID);
    return ids;
  }
};

}  // namespace

TEST(NoticeWatcher, FirstPollOnlyLearnsTheNewestId) {
  watchRig r;
  r.clock.setUnixNanos(1700000000LL * 1000000000);
  r.next = std::vector<winNotice>{r.at(12, 5), r.at(11, 10)};  // newest first
  r.w.pollOnce();
  EXPECT_TRUE(r.pendingIds().empty());
  r.next = std::vector<winNotice>{r.at(15, 1), r.at(14, 180), r.at(13, 119)};
  r.w.pollOnce();
  EXPECT_EQ(r.asked, (std::vector<int64_t>{0, 12}));
  // The 3-minute-old one is not queued; oldest first.
  EXPECT_EQ(r.pendingIds(), (std::vector<int64_t>{13, 15}));
  EXPECT_TRUE(r.pendingIds().empty());
  r.next = std::vector<winNotice>{};
  r.w.pollOnce();
  EXPECT_EQ(r.asked.back(), 15);
}

TEST(NoticeWatcher, KeepsOnlyTheNewestEight) {
  watchRig r;
  r.clock.setUnixNanos(1700000000LL * 1000000000);
  r.w.pollOnce();
  std::vector<winNotice> many;
  for (int64_t id = 20; id >= 9; id--) many.push_back(r.at(id, 1));
  r.next = many;
  r.w.pollOnce();
  EXPECT_EQ(r.pendingIds(), (std::vector<int64_t>{13, 14, 15, 16, 17, 18, 19, 20}));
}

TEST(NoticeWatcher, IdleWhileNotConnectedAndSilentOnFailure) {
  watchRig r;
  r.peer.reset();  // one-way, offline or unpaired
  r.w.pollOnce();
  EXPECT_TRUE(r.asked.empty());
  r.peer = "mac-1";
  r.next = fail("Can’t reach the other computer right now");
  r.w.pollOnce();
  r.next = std::vector<winNotice>{r.at(3, 1)};
  r.w.pollOnce();
  // The failed poll taught nothing: this is still the first successful one.
  EXPECT_TRUE(r.pendingIds().empty());
  EXPECT_EQ(r.asked, (std::vector<int64_t>{0, 0}));
}

TEST(NoticeWatcher, ANewlyPairedMacStartsOver) {
  watchRig r;
  r.clock.setUnixNanos(1700000000LL * 1000000000);
  r.next = std::vector<winNotice>{r.at(900, 1)};
  r.w.pollOnce();
  r.peer = "mac-2";
  r.next = std::vector<winNotice>{r.at(4, 1)};
  r.w.pollOnce();
  EXPECT_EQ(r.asked, (std::vector<int64_t>{0, 0}));
  EXPECT_TRUE(r.pendingIds().empty());
  r.next = std::vector<winNotice>{r.at(5, 1)};
  r.w.pollOnce();
  EXPECT_EQ(r.asked.back(), 4);
  EXPECT_EQ(r.pendingIds(), (std::vector<int64_t>{5}));
}

TEST(NoticeWatcher, TheTaskStartsOnTheFirstRead) {
  watchRig r;
  auto fetches = [&] {
    std::lock_guard lk(r.mu);
    return r.asked.size();
  };
  r.w.pendingNotices();
  test::eventually([&] { return fetches() >= 1; });
  ASSERT_EQ(fetches(), 1u);
  r.w.pendingNotices();  // no second task
  // The task may not be asleep yet when the clock first moves, so it moves
  // on until the task has polled twice more, each time after 4 s.
  test::eventually([&] { return fetches() >= 3; },
                   [&] {
                     r.clock.advance(4s);
                     std::this_thread::sleep_for(5ms);
                   });
  EXPECT_GE(fetches(), 3u);
  std::lock_guard lk(r.mu);
  EXPECT_EQ(r.fetchThreads.size(), 1u);
}
