#include "appwindows/windowops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "base/files.h"
#include "tests/support/fake_desktop.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
constexpr uint32_t appPid = 10, otherPid = 20, explorerPid = 30;

// A viewer connection as the operations see it.
class fakeSession final : public windowOpSession {
 public:
  std::string match = "code";
  bool legacy = false, isSecure = false, button = false, game = false;
  hwnd_t drag = 0, focus = 0, gameTarget = 0;
  std::map<hwnd_t, int> closes;
  std::mutex mu;
  std::vector<std::pair<char, std::string>> sent;
  doneLatch latch;

  std::string appMatch() const override { return match; }
  bool legacyWindowUI() const override { return legacy; }
  bool secure() const override { return isSecure; }
  bool dragButtonDown() const override { return button; }
  hwnd_t dragWindow() const override { return drag; }
  void setDragWindow(hwnd_t w) override { drag = w; }
  void setMacFocusWindow(hwnd_t w) override { focus = w; }
  bool gameStreamSession() const override { return game; }
  void setGameWindowTarget(hwnd_t w) override { gameTarget = w; }
  void noteCloseRequest(hwnd_t w) override { closes[w]++; }
  void dropCloseRequest(hwnd_t w) override { closes.erase(w); }
  bool send(char type, const std::string& payload) override {
    std::lock_guard lk(mu);
    sent.emplace_back(type, payload);
    return true;
  }
  std::stop_token done() const override { return latch.token(); }
  void endDrag() override {}
  std::vector<std::pair<char, std::string>> takeSent() {
    std::lock_guard lk(mu);
    return std::exchange(sent, {});
  }
};

class recordingNeighbours final : public windowOpNeighbours {
 public:
  bool paused = false, dragging = false;
  std::vector<hwnd_t> hints;
  std::mutex dropMu;  // drops run on tasks of their own, two at once
  std::vector<std::string> dropped;
  std::vector<std::string> batchPaths;
  bool gamePaused() override { return paused; }
  void hintInteractiveWindow(hwnd_t w) override { hints.push_back(w); }
  bool oleDragRunning() override { return dragging; }
  void dragOut(windowOpSession& s, uint64_t token, hwnd_t w) override {
    s.send('D', "out " + std::to_string(token) + " " + std::to_string(w));
  }
  std::vector<std::string> dragOutPaths(const std::string&) override { return batchPaths; }
  result<void> oleDrop(hwnd_t w, const std::string& folder, const std::vector<std::string>& paths, int32_t, int32_t,
                       bool) override {
    std::string line = std::to_string(w) + " " + folder;
    for (auto& p : paths) line += " " + p;
    std::lock_guard lk(dropMu);
    dropped.push_back(line);
    return {};
  }
  void dropFiles(hwnd_t w, const std::string& batch, const std::vector<std::string>&, int32_t, int32_t, bool) override {
    std::lock_guard lk(dropMu);
    dropped.push_back(std::to_string(w) + " batch " + batch);
  }
};

class WindowOps : public ::testing::Test {
 protected:
  WindowOps() {
    d.windows.reserve(64);
    d.addProcess(appPid, "C:\\Program Files\\Code\\Code.exe");
    d.addProcess(otherPid, "C:\\Apps\\Notes.exe");
    d.addProcess(explorerPid, "C:\\Windows\\explorer.exe");
    dir = fs::temp_directory_path() /
          ("kelvara-winops-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = std::make_unique<topmostFile>(dir / "topmost", scanner, d);
    op = std::make_unique<windowOperator>(s, windowKit{scanner, d}, n, *file, systemClock());
  }
  ~WindowOps() override {
    op.reset();
    fs::remove_all(dir);
  }
  fakeWindow& win(hwnd_t id, uint32_t pid = appPid) {
    fakeWindow w;
    w.id = id;
    w.pid = pid;
    return d.add(w);
  }
  fakeWindow* get(hwnd_t id) {
    for (auto& w : d.windows) {
      if (w.id == id) return &w;
    }
    return nullptr;
  }
  void apply(const std::string& json) {
    auto o = decodeWinOp(json);
    ASSERT_TRUE(o) << json;
    op->applyWindowOp(*o);
  }
  fakeDesktop d;
  windowScanner scanner{d};
  fakeSession s;
  recordingNeighbours n;
  fs::path dir;
  std::unique_ptr<topmostFile> file;
  std::unique_ptr<windowOperator> op;
};

TEST(WinOp, Decoding) {
  auto o = decodeWinOp(R"({"ID":42,"Op":"move","x":-5,"Y":6,"w":700,"H":500,"TOKEN":9,"relative":true,"on":false,)"
                       R"("batch":"b1","files":["a.txt","b.txt"],"extra":[1]})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->ID, 42u);
  EXPECT_EQ(o->Op, "move");
  EXPECT_EQ(std::tie(o->X, o->Y, o->W, o->H), std::make_tuple(-5, 6, 700, 500));
  EXPECT_EQ(o->Token, 9u);
  EXPECT_TRUE(o->Relative);
  EXPECT_EQ(o->On, false);
  EXPECT_EQ(o->Files.size(), 2u);
  EXPECT_FALSE(decodeWinOp(R"({"id":1})")->On.has_value());
  for (const char* bad : {"", "not json", "[1]", R"({"id":-1})", R"({"id":"7"})", R"({"x":4294967296})", R"({"op":5})",
                          R"({"files":[1]})"}) {
    EXPECT_FALSE(decodeWinOp(bad)) << bad;
  }
  EXPECT_EQ(decodeWinOp(R"({"id":18446744073709551615})")->ID, 18446744073709551615u);
}

TEST(WinOpQueue, MovesOfOneWindowCollapse) {
  windowOpQueue q;
  auto move = [](hwnd_t id, int x) {
    winOp o;
    o.ID = id;
    o.Op = "move";
    o.X = x;
    return o;
  };
  for (int i = 0; i < 10; ++i) q.push(move(1, i));
  EXPECT_EQ(q.size(), 1u);
  q.push(move(2, 0));
  q.push(move(1, 20));
  winOp front;
  front.ID = 1;
  front.Op = "front";
  q.push(front);
  q.push(move(1, 30));
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q.pop()->X, 9);
  EXPECT_FALSE(q.idle());  // busy with the op handed out
  EXPECT_EQ(q.pop()->ID, 2u);
  EXPECT_EQ(q.pop()->X, 20);
  EXPECT_EQ(q.pop()->Op, "front");
  EXPECT_EQ(q.pop()->X, 30);
  EXPECT_FALSE(q.idle());
  EXPECT_FALSE(q.pop());
  EXPECT_TRUE(q.idle());
  q.settle(std::chrono::milliseconds(150), systemClock());  // returns at once
}

TEST_F(WindowOps, QueuedOpsRunInOrderOnTheWorker) {
  win(1);
  win(2);
  op->windowOp(R"({"id":1,"op":"min"})");
  op->windowOp(R"({"id":2,"op":"maximize"})");
  op->windowOp(R"({"id":1,"op":"hit-title","x":1,"y":1,"token":5})");
  op->windowOp("garbage");
  op->settle(std::chrono::seconds(10));
  EXPECT_TRUE(op->windowOps().idle());
  EXPECT_TRUE(get(1)->iconic);
  EXPECT_TRUE(get(2)->zoomed);
  auto log = d.takeLog();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "show 1 6");
  EXPECT_EQ(log[1], "show 2 3");
  auto sent = s.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, R"({"id":1,"token":5,"drag":false})");
}

TEST_F(WindowOps, MoveKeepsTheInvisibleBorders) {
  auto& w = win(1);
  w.zoomed = true;
  w.frame = winRect{0, 0, 1920, 1040};
  w.outer = winRect{-8, -8, 1928, 1048};
  apply(R"({"id":1,"op":"move","x":200,"y":100,"w":800,"h":600})");
  EXPECT_FALSE(get(1)->zoomed);
  EXPECT_EQ(get(1)->frame, (winRect{200, 100, 1000, 700}));
  auto log = d.takeLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "show 1 9");
  EXPECT_EQ(log[1], "place 1 192,92 816x616 flags 20");
  // Too small, or a window that is gone: nothing.
  apply(R"({"id":1,"op":"move","x":0,"y":0,"w":49,"h":600})");
  apply(R"({"id":9,"op":"move","x":0,"y":0,"w":400,"h":600})");
  EXPECT_TRUE(d.takeLog().empty());
}

TEST_F(WindowOps, CloseRecordsTheRequestUnlessThePostFails) {
  win(1);
  win(2).acceptsClose = false;
  apply(R"({"id":1,"op":"close"})");
  apply(R"({"id":2,"op":"close"})");
  apply(R"({"id":3,"op":"close"})");
  EXPECT_EQ(s.closes, (std::map<hwnd_t, int>{{1, 1}}));
}

TEST_F(WindowOps, HitTitle) {
  auto& ex = win(1, explorerPid);
  ex.cls = "CabinetWClass";
  ex.frame = winRect{0, 0, 1200, 800};
  ex.hit = 1;
  auto hit = [&](hwnd_t w, int x, int y) {
    windowKit k{scanner, d};
    return hitWindowTitle(k, w, x, y);
  };
  EXPECT_FALSE(hit(1, 499, 30).drag);
  EXPECT_TRUE(hit(1, 500, 30).drag);
  EXPECT_TRUE(hit(1, 954, 30).drag);  // 246 px left of the right edge
  EXPECT_FALSE(hit(1, 955, 30).drag);
  EXPECT_FALSE(hit(1, 700, 50).drag);
  get(1)->frame = winRect{0, 0, 1800, 800};
  EXPECT_FALSE(hit(1, 599, 30).drag);
  EXPECT_TRUE(hit(1, 600, 30).drag);

  d.addProcess(40, "C:\\CapCut\\CapCut.exe");
  auto& cc = win(2, 40);
  cc.frame = winRect{100, 100, 1100, 800};
  cc.hit = 1;
  EXPECT_TRUE(hit(2, 420, 120).drag);
  EXPECT_FALSE(hit(2, 419, 120).drag);
  EXPECT_FALSE(hit(2, 860, 120).drag);
  EXPECT_FALSE(hit(2, 420, 148).drag);
  EXPECT_FALSE(hit(2, 420, 99).drag);
  auto& plain = win(3);
  plain.hit = 1;
  EXPECT_FALSE(hit(3, 420, 120).drag);
  plain.hit = 2;
  EXPECT_TRUE(hit(3, 0, 0).drag);
  plain.hit = 20;
  EXPECT_TRUE(hit(3, 0, 0).close);
  EXPECT_FALSE(hit(3, 0, 0).drag);
  plain.hit = std::nullopt;  // hung
  EXPECT_FALSE(hit(3, 0, 0).drag);

  // The reply, and none for a window that is gone.
  apply(R"({"id":3,"op":"hit-title","token":77})");
  get(3)->hit = 20;
  apply(R"({"id":3,"op":"hit-title","token":78})");
  apply(R"({"id":99,"op":"hit-title","token":79})");
  auto sent = s.takeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], std::make_pair('D', std::string(R"({"id":3,"token":77,"drag":false})")));
  EXPECT_EQ(sent[1].second, R"({"id":3,"token":78,"drag":false,"close":true})");
}

TEST_F(WindowOps, FrontFocusesTheModalDialogAndKeepsLegacyWindowsOnTop) {
  auto& main = win(1);
  main.enabled = false;
  main.lastPopup = 2;
  auto& dialog = win(2);
  dialog.owner = 1;
  s.legacy = true;
  apply(R"({"id":1,"op":"front"})");
  EXPECT_EQ(d.fg, 2u);
  EXPECT_EQ(s.focus, 1u);
  EXPECT_EQ(n.hints, std::vector<hwnd_t>{1});
  EXPECT_TRUE(d.topmost[1]);
  EXPECT_EQ(op->top().held(), std::set<hwnd_t>{1});
  auto text = readFile(dir / "topmost", 4096);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "1 10 code.exe\n");

  // Refused by SetForegroundWindow: the attached path brings it.
  d.foregroundRefused = true;
  win(3);
  d.takeLog();
  apply(R"({"id":3,"op":"front"})");
  EXPECT_EQ(d.fg, 3u);
  auto log = d.takeLog();
  EXPECT_EQ(log.back(), "force 3");
  // Minimised: nothing.
  get(3)->iconic = true;
  apply(R"({"id":3,"op":"front"})");
  EXPECT_TRUE(d.takeLog().empty());
  // Game mode: no topmost.
  n.paused = true;
  win(4);
  apply(R"({"id":4,"op":"front"})");
  EXPECT_FALSE(d.topmost[4]);

  op->top().restore();
  EXPECT_FALSE(d.topmost[1]);
  EXPECT_TRUE(op->top().held().empty());
}

TEST_F(WindowOps, CapsAndDragCancel) {
  apply(R"({"op":"caps","on":false})");
  EXPECT_TRUE(d.takeLog().empty());
  apply(R"({"op":"caps","on":true})");
  EXPECT_EQ(d.takeLog(), std::vector<std::string>{"key 20 58"});
  apply(R"({"op":"caps","on":true})");  // already on
  apply(R"({"op":"caps"})");
  EXPECT_TRUE(d.takeLog().empty());
  s.isSecure = true;
  apply(R"({"op":"caps","on":false})");
  EXPECT_TRUE(d.takeLog().empty());
  s.isSecure = false;

  apply(R"({"op":"drag-cancel"})");
  EXPECT_TRUE(d.takeLog().empty());
  s.button = true;
  apply(R"({"op":"drag-cancel"})");
  EXPECT_EQ(d.takeLog(), std::vector<std::string>{"key 27 0"});
}

TEST_F(WindowOps, DragOutAndDrops) {
  win(1);
  apply(R"({"op":"drag-out","id":1,"token":3})");
  auto sent = s.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, R"({"dragout":3,"id":1,"items":[]})");
  s.button = true;
  apply(R"({"op":"drag-out","id":1,"token":4})");
  op->waitTasks();
  sent = s.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, "out 4 1");

  n.batchPaths = {"C:\\Users\\me\\a.txt", "C:\\Users\\me\\b.txt", "C:\\Other\\c.txt"};
  apply(R"({"op":"drop-paths","id":1,"batch":"x"})");
  apply(R"({"op":"drop","id":1,"batch":"b7","files":["f"]})");
  apply(R"({"op":"drop","id":5,"batch":"b8"})");  // gone
  op->waitTasks();
  std::sort(n.dropped.begin(), n.dropped.end());
  EXPECT_EQ(n.dropped,
            (std::vector<std::string>{"1 C:\\Users\\me C:\\Users\\me\\a.txt C:\\Users\\me\\b.txt", "1 batch b7"}));
}

TEST_F(WindowOps, DragPointerStaysOnTheFrame) {
  auto& w = win(1);
  w.frame = winRect{100, 200, 900, 800};
  s.button = true;
  apply(R"({"op":"drag-pointer","id":1,"x":65535,"y":0})");
  EXPECT_EQ(std::tie(d.cursorX, d.cursorY), std::make_tuple(899, 200));
  EXPECT_EQ(s.drag, 1u);
  auto log = d.takeLog();
  EXPECT_EQ(log.front(), "z 1 top flags 19");
  apply(R"({"op":"drag-pointer","id":1,"x":32768,"y":65535})");
  EXPECT_EQ(std::tie(d.cursorX, d.cursorY), std::make_tuple(499, 799));
  EXPECT_EQ(d.takeLog().size(), 1u);  // already raised
  apply(R"({"op":"drag-pointer","id":1,"x":65536,"y":0})");
  s.button = false;
  apply(R"({"op":"drag-pointer","id":1,"x":0,"y":0})");
  EXPECT_TRUE(d.takeLog().empty());
}

TEST_F(WindowOps, ActivateApp) {
  auto& hidden = win(1);
  hidden.visible = false;
  hidden.title = "Code";
  for (const char* m : {"*", "code,notes", "", "__windows_tray__"}) {
    s.match = m;
    apply(R"({"op":"activate-app"})");
    op->waitTasks();
    EXPECT_TRUE(d.takeLog().empty()) << m;
  }
  s.match = "code";
  apply(R"({"op":"activate-app"})");
  op->waitTasks();
  EXPECT_TRUE(get(1)->visible);
  EXPECT_EQ(d.fg, 1u);

  // File Explorer: started when none is open.
  d.takeLog();
  s.match = "explorer.exe";
  apply(R"({"op":"open-explorer"})");
  op->waitTasks();
  EXPECT_EQ(d.takeLog(), std::vector<std::string>{"explorer"});
}

TEST_F(WindowOps, RestoreRelaunchesAHiddenElectronApp) {
  auto app = dir / "app";
  fs::create_directories(app / "resources");
  ASSERT_TRUE(writeFilePrivate(app / "resources" / "app.asar", "x"));
  d.addProcess(50, (app / "Slack.exe").string());
  auto& w = win(1, 50);
  w.cls = "Chrome_WidgetWin_1";
  w.visible = false;
  apply(R"({"op":"restore","id":1})");
  EXPECT_EQ(d.takeLog(), std::vector<std::string>{"launch " + (app / "Slack.exe").string()});
  // Without the app archive: shown the ordinary way.
  fs::remove(app / "resources" / "app.asar");
  apply(R"({"op":"restore","id":1})");
  EXPECT_TRUE(get(1)->visible);
}

std::string keyFor(hwnd_t w, bool down = true) {
  std::string p(11, '\0');
  p[1] = 0x24;
  p[2] = down ? 1 : 0;
  for (int i = 0; i < 8; ++i) p[3 + i] = static_cast<char>(w >> (56 - 8 * i));
  return p;
}

TEST_F(WindowOps, KeysAimedAtAWindow) {
  win(1);
  win(2, otherPid);
  auto& minimised = win(3);
  minimised.iconic = true;
  d.fg = 1;
  EXPECT_TRUE(op->routeWindowKey(keyFor(1)));
  EXPECT_FALSE(op->routeWindowKey(keyFor(2)));  // another app's
  EXPECT_FALSE(op->routeWindowKey(keyFor(3)));
  EXPECT_FALSE(op->routeWindowKey(keyFor(0)));
  EXPECT_TRUE(op->routeWindowKey(keyFor(2, false)));  // key-ups pass
  EXPECT_TRUE(op->routeWindowKey(keyFor(2).substr(0, 3)));
  // A window of the app that is not in front is brought there first.
  win(4);
  EXPECT_TRUE(op->routeWindowKey(keyFor(4)));
  EXPECT_EQ(d.fg, 4u);
  // One that never comes to the front drops the key (after 15 ms).
  d.foregroundRefused = d.foregroundStuck = true;
  win(5);
  EXPECT_FALSE(op->routeWindowKey(keyFor(5)));
  s.isSecure = true;
  EXPECT_TRUE(op->routeWindowKey(keyFor(2)));  // a secure desktop isn't looked at
}

std::string clickFor(hwnd_t w, uint16_t rx, uint16_t ry) {
  std::string p(18, '\0');
  p[1] = 1;
  for (int i = 0; i < 8; ++i) p[6 + i] = static_cast<char>(w >> (56 - 8 * i));
  p[14] = static_cast<char>(rx >> 8);
  p[15] = static_cast<char>(rx);
  p[16] = static_cast<char>(ry >> 8);
  p[17] = static_cast<char>(ry);
  return p;
}

TEST_F(WindowOps, ClicksAimedAtAWindow) {
  d.virt = winRect{-1920, 0, 1920, 1080};
  auto& w = win(1);
  w.frame = winRect{100, 100, 900, 700};
  win(2, otherPid);
  auto click = clickFor(1, 0, 65535);
  ASSERT_TRUE(op->placeWindowClick(click));
  auto at = [&](int i) { return (uint8_t(click[i]) << 8) | uint8_t(click[i + 1]); };
  // Pixel 2020 of 3840 across, row 699 of 1080 down, each aimed at its middle.
  EXPECT_EQ(at(2), (2 * 2020 + 1) * 65536 / (2 * 3840));
  EXPECT_EQ(at(4), (2 * 699 + 1) * 65536 / (2 * 1080));
  auto other = clickFor(2, 0, 0);
  EXPECT_FALSE(op->placeWindowClick(other));
  auto gone = clickFor(9, 0, 0);
  EXPECT_FALSE(op->placeWindowClick(gone));
  std::string shortClick(6, '\0');
  EXPECT_TRUE(op->placeWindowClick(shortClick));
}

TEST_F(WindowOps, TopmostRecordSurvivesARestart) {
  win(1);
  win(2);
  win(3, otherPid);
  std::vector<appWindow> list(3);
  list[0].ID = 1;
  list[0].Kind = "win";
  list[1].ID = 2;
  list[1].Kind = "win";
  list[1].Min = true;
  list[2].ID = 3;
  list[2].Kind = "win";
  get(3)->exStyle = wsEx::topmost;  // topmost by itself: left alone
  op->top().apply(list);
  EXPECT_EQ(op->top().held(), std::set<hwnd_t>{1});
  op->top().add(1);  // already recorded
  win(4, otherPid);
  op->top().add(4);
  auto text = readFile(dir / "topmost", 4096);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "1 10 code.exe\n4 20 notes.exe\n");

  // After a crash: window 4's handle now names another program's window.
  appendFilePrivate(dir / "topmost", "junk\n77\n5 10 code.exe\n");
  get(4)->pid = appPid;
  d.topmost.clear();
  d.takeLog();
  file->restoreTopmostAtStart();
  EXPECT_EQ(d.takeLog(), std::vector<std::string>{"z 1 notopmost flags 19"});
  EXPECT_FALSE(fs::exists(dir / "topmost"));
  file->restoreTopmostAtStart();  // no file: nothing
  EXPECT_TRUE(d.takeLog().empty());
}

}  // namespace
}  // namespace kv
