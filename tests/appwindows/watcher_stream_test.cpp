// An app stream from the fake Mac, end to end: the stream host answers it,
// the app watcher runs over a table of windows the test changes, and the
// Mac reads the window lists off the connection.
#include <gtest/gtest.h>

#include <memory>

#include "appwindows/watcher.h"
#include "base/json.h"
#include "tests/streamhost/stream_rig.h"
#include "tests/support/fake_desktop.h"

namespace kv::test {
namespace {

// The session as the watcher sees it, over the stream host's own state.
class hostSession final : public watchedSession {
 public:
  hostSession(std::shared_ptr<streamSession> s, std::shared_ptr<streamHost> h) : s_(std::move(s)), h_(std::move(h)) {}
  std::stop_token done() override { return s_->done.token(); }
  bool legacyWindowUI() override { return s_->legacyWindowUI; }
  bool secure() override { return s_->secure; }
  bool ownsDesktop() override { return h_->view().ownsDesktop(s_); }
  std::optional<steadyTime> takeCloseRequest(hwnd_t w) override { return s_->closeRequests.take(w); }
  bool gameStreamSession() override { return false; }
  hwnd_t gameWindowTarget() override { return 0; }
  void setGameWindowTarget(hwnd_t) override {}
  void setNeedsDesktopRegion(bool on) override { s_->needsDesktopRegion = on; }
  bool dragging() override { return h_->view().dragging(); }
  bool otherViewerFocused() override { return false; }
  bool streamedWindow(hwnd_t w) override { return h_->view().windowStreamed(w); }
  bool gameCapture() override { return false; }
  void sendWindowList(const std::string& j) override { s_->sendWindowList(frame('L', j)); }
  bool sendPreview(const std::string& p) override { return s_->send(frame('J', p)); }
  void applyTopmost(const std::vector<appWindow>&) override {}
  void restoreTopmost() override {}

 private:
  std::shared_ptr<streamSession> s_;
  std::shared_ptr<streamHost> h_;
};

// A preview of every window: its handle and a fixed picture.
class stillPreviews final : public windowPreviewer {
 public:
  std::string dialogPreview(const appWindow& w) override {
    std::string p(8, '\0');
    for (int i = 0; i < 8; i++) p[7 - i] = static_cast<char>(w.ID >> (8 * i));
    return p + "jpeg";
  }
};

class watchingApps final : public appWindowsNotBuilt {
 public:
  explicit watchingApps(fakeDesktop& d) : d_(d) {}
  void appWatcher(std::shared_ptr<streamSession> s, const std::string& match, const std::string& inset,
                  bool reconnect) override {
    hostSession session(std::move(s), host.lock());
    watcherDeps deps{.scan = scan_,
                     .act = d_,
                     .previews = previews_,
                     .launchers = launchers_,
                     .macWorkArea = {},
                     .setWorkArea =
                         [this](const std::string& i) {
                           std::lock_guard lk(mu);
                           insets = i;
                         },
                     .clock = systemClock()};
    runAppWatcher(session, deps, match, inset, reconnect);
  }
  std::weak_ptr<streamHost> host;
  std::mutex mu;
  std::string insets;

 private:
  fakeDesktop& d_;
  windowScanner scan_{d_};
  stillPreviews previews_;
  appLauncherNotBuilt launchers_;
};

class AppStreamLists : public ::testing::Test {
 protected:
  AppStreamLists() {
    d.windows.reserve(16);
    d.addProcess(10, "C:\\Apps\\Notes.exe");
    apps->host = rig.host;
  }
  void change(const std::function<void()>& fn) {
    std::lock_guard lk(d.mu);
    fn();
  }
  // The next list that satisfies want; null when none comes within 20 s.
  json nextList(macStream& s, const std::function<bool(const json&)>& want) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      auto m = s.readType('L', std::chrono::seconds(20));
      if (!m) break;
      auto j = parseJSON(m->payload);
      if (!j) {
        ADD_FAILURE() << "not JSON: " << m->payload;
        break;
      }
      lists++;
      if (want(*j)) return *j;
    }
    return json();
  }

  fakeDesktop d;
  std::shared_ptr<watchingApps> apps = std::make_shared<watchingApps>(d);
  streamRig rig{fastTimings(), apps};
  int lists = 0;
};

TEST_F(AppStreamLists, FollowTheWindowAsItOpensMovesAndCloses) {
  macStream::request r;
  r.headers = {{"X-TQ-App", " Notes "}, {"X-TQ-Inset", "0,25,0,80"}};
  auto opened = rig.open({}, r);
  ASSERT_TRUE(opened) << opened.error().msg;
  auto& s = **opened;
  ASSERT_EQ(s.status(), 200) << s.refusal();

  json first = nextList(s, [](const json&) { return true; });
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first["w"], json::array());
  EXPECT_FALSE(first["run"].get<bool>());
  {
    std::lock_guard lk(apps->mu);
    EXPECT_EQ(apps->insets, "0,25,0,80");
  }

  change([&] {
    fakeWindow w;
    w.id = 0x501;
    w.pid = 10;
    w.title = "Notes";
    d.windows.push_back(w);
  });
  json shown = nextList(s, [](const json& j) { return j["w"].size() == 1; });
  ASSERT_FALSE(shown.is_null());
  EXPECT_EQ(shown["w"][0]["id"], 0x501);
  EXPECT_EQ(shown["w"][0]["x"], 100);
  EXPECT_EQ(shown["w"][0]["e"], "notes.exe");
  EXPECT_TRUE(shown["run"].get<bool>());

  change([&] { d.windows[0].frame = winRect{300, 200, 1100, 800}; });
  json moved = nextList(s, [](const json& j) { return j["w"].size() == 1 && j["w"][0]["x"] == 300; });
  ASSERT_FALSE(moved.is_null());
  EXPECT_EQ(moved["w"][0]["y"], 200);

  // A dialog of the app: listed with its owner, and its picture comes once.
  change([&] {
    fakeWindow dlg;
    dlg.id = 0x502;
    dlg.pid = 10;
    dlg.owner = 0x501;
    dlg.cls = "#32770";
    dlg.frame = winRect{400, 300, 700, 500};
    d.windows.insert(d.windows.begin(), dlg);
  });
  auto j = s.readType('J', std::chrono::seconds(20));
  ASSERT_TRUE(j) << j.error().msg;
  EXPECT_EQ(j->payload.substr(8), "jpeg");
  EXPECT_EQ(static_cast<uint8_t>(j->payload[6]), 0x05);
  EXPECT_EQ(static_cast<uint8_t>(j->payload[7]), 0x02);

  change([&] { d.windows.clear(); });
  json closed = nextList(s, [](const json& j) { return j["w"].empty(); });
  ASSERT_FALSE(closed.is_null());
  EXPECT_FALSE(closed["run"].get<bool>());
  // Nothing changes from here on: no more lists.
  int before = lists;
  auto more = s.readType('L', std::chrono::milliseconds(300));
  EXPECT_FALSE(more);
  EXPECT_EQ(lists, before);
  s.close();
}

}  // namespace
}  // namespace kv::test
