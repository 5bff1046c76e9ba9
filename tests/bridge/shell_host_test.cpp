// /v1/shell as the Mac meets it, over a scripted pseudo terminal: who gets
// a link, the console's size, what reaches the console, and the order in
// which a session lets go of the console.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "tests/bridge/shell_rig.h"

namespace kv {
namespace {

using test::macShell;
using test::shellRig;

// A pseudo terminal driven by the test. It notes every call and flags any
// use of a part after it was closed, or a close while a call on it waits.
class scriptedPty final : public ptyProcess {
 public:
  int pid() const override { return 4242; }
  result<size_t> read(char* buf, size_t n) override {
    std::unique_lock lk(mu);
    if (outputClosed) note("VIOLATION read after closeOutput");
    readsPending++;
    cv.notify_all();
    cv.wait(lk, [&] { return !output.empty() || outputEnded || readCancelled; });
    readsPending--;
    cv.notify_all();
    if (!output.empty()) {
      std::string chunk = std::move(output.front());
      output.pop_front();
      size_t k = std::min(n, chunk.size());
      std::memcpy(buf, chunk.data(), k);
      return k;
    }
    if (readCancelled) return fail("cancelled");
    return size_t{0};
  }
  result<void> write(std::string_view bytes) override {
    std::unique_lock lk(mu);
    if (consoleClosed) note("VIOLATION write after closeConsole");
    writesPending++;
    cv.notify_all();
    cv.wait(lk, [&] { return !blockWrites || inputCancelled; });
    writesPending--;
    cv.notify_all();
    if (inputCancelled) {
      note("write cancelled");
      return fail("cancelled");
    }
    input += bytes;
    return {};
  }
  void resize(uint16_t c, uint16_t r) override {
    std::lock_guard lk(mu);
    if (consoleClosed) note("VIOLATION resize after closeConsole");
    note("resize " + std::to_string(c) + "x" + std::to_string(r));
  }
  void wait() override {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return exited; });
    note("ended");
  }
  void terminate() override {
    std::lock_guard lk(mu);
    if (consoleClosed) note("VIOLATION terminate after closeConsole");
    note("terminate");
    exited = true;
    cv.notify_all();
  }
  void cancelInput() override {
    std::lock_guard lk(mu);
    note("cancelInput");
    inputCancelled = true;
    cv.notify_all();
  }
  void closeConsole() override {
    std::lock_guard lk(mu);
    if (writesPending > 0) note("VIOLATION closeConsole while a write waits");
    note("closeConsole");
    consoleClosed = true;
    // A closed console ends its output, unless a child still holds it.
    if (!holdOutput) outputEnded = true;
    cv.notify_all();
  }
  void cancelRead() override {
    std::lock_guard lk(mu);
    note("cancelRead");
    readCancelled = true;
    cv.notify_all();
  }
  void closeOutput() override {
    std::lock_guard lk(mu);
    if (readsPending > 0) note("VIOLATION closeOutput while a read waits");
    note("closeOutput");
    outputClosed = true;
  }

  // ---- The test's side.
  void emit(std::string s) {
    std::lock_guard lk(mu);
    output.push_back(std::move(s));
    cv.notify_all();
  }
  // The shell ends; with held output a child keeps the console's output open.
  void exit(bool endOutput) {
    std::lock_guard lk(mu);
    exited = true;
    outputEnded = endOutput;
    holdOutput = !endOutput;
    cv.notify_all();
  }
  bool waitFor(const std::function<bool()>& cond) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), cond);
  }
  std::vector<std::string> calls() {
    std::lock_guard lk(mu);
    return log;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> output;
  std::string input;
  std::vector<std::string> log;
  bool blockWrites = false, exited = false, outputEnded = false, holdOutput = false;
  bool inputCancelled = false, consoleClosed = false, readCancelled = false, outputClosed = false;
  int readsPending = 0, writesPending = 0;

 private:
  void note(std::string s) {
    log.push_back(std::move(s));
    cv.notify_all();
  }
};

// The session's hold on a scripted terminal, which the test keeps past
// the session's end.
class heldPty final : public ptyProcess {
 public:
  explicit heldPty(std::shared_ptr<scriptedPty> p) : p_(std::move(p)) {}
  int pid() const override { return p_->pid(); }
  result<size_t> read(char* b, size_t n) override { return p_->read(b, n); }
  result<void> write(std::string_view b) override { return p_->write(b); }
  void resize(uint16_t c, uint16_t r) override { p_->resize(c, r); }
  void wait() override { p_->wait(); }
  void terminate() override { p_->terminate(); }
  void cancelInput() override { p_->cancelInput(); }
  void closeConsole() override { p_->closeConsole(); }
  void cancelRead() override { p_->cancelRead(); }
  void closeOutput() override { p_->closeOutput(); }

 private:
  std::shared_ptr<scriptedPty> p_;
};

class scriptedStarter final : public ptyStarter {
 public:
  result<std::unique_ptr<ptyProcess>> start(uint16_t cols, uint16_t rows) override {
    std::lock_guard lk(mu);
    sizes.emplace_back(cols, rows);
    if (!failure.empty()) return fail(failure);
    auto p = std::make_shared<scriptedPty>();
    p->blockWrites = blockWrites;
    all.push_back(p);
    last = p.get();
    cv.notify_all();
    return std::make_unique<heldPty>(p);
  }
  size_t count() {
    std::lock_guard lk(mu);
    return sizes.size();
  }
  scriptedPty* waitStarted(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return all.size() >= n; });
    return all.size() >= n ? all[n - 1].get() : nullptr;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<uint16_t, uint16_t>> sizes;
  std::string failure;
  bool blockWrites = false;
  std::vector<std::shared_ptr<scriptedPty>> all;
  scriptedPty* last = nullptr;
};

std::vector<std::string> without(std::vector<std::string> v, std::string_view prefix) {
  std::erase_if(v, [&](const std::string& s) { return s.starts_with(prefix); });
  return v;
}

class ShellHost : public ::testing::Test {
 protected:
  std::shared_ptr<scriptedStarter> pty = std::make_shared<scriptedStarter>();
  shellRig rig{pty};
};

TEST_F(ShellHost, WhoGetsALink) {
  const std::string n16(16, 'a'), n64(64, 'b');
  struct tc {
    const char* name;
    macShell::request r;
    int status;
  } cases[] = {
      {"nonce of 15", {.nonce = std::string(15, 'c')}, 401},
      {"nonce of 16", {.nonce = n16}, 200},
      {"nonce of 64", {.nonce = n64}, 200},
      {"nonce of 65", {.nonce = std::string(65, 'd')}, 401},
      {"GET", {.nonce = std::string(20, 'e'), .method = "GET"}, 401},
      {"wrong signature", {.nonce = std::string(20, 'f'), .sig = std::string(64, '0')}, 401},
      {"121 s early", {.nonce = std::string(20, 'g'), .ts = std::to_string(test::shellT0 - 121)}, 401},
      {"120 s late", {.nonce = std::string(20, 'h'), .ts = std::to_string(test::shellT0 + 120)}, 200},
      {"unreadable time", {.nonce = std::string(20, 'i'), .ts = "soon"}, 401},
      {"nonce seen before", {.nonce = n16}, 401},
  };
  size_t started = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = rig.open(c.r);
    ASSERT_TRUE(s) << s.error().msg;
    EXPECT_EQ((*s)->status(), c.status);
    if (c.status == 200) {
      EXPECT_EQ((*s)->head(), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      pty->waitStarted(++started)->exit(true);
      auto x = (*s)->recv();
      ASSERT_TRUE(x) << x.error().msg;
      EXPECT_EQ(x->kind, 'x');
      EXPECT_TRUE((*s)->waitClosed());
    } else {
      EXPECT_EQ((*s)->refusal(), "unauthorized");
    }
  }
  EXPECT_EQ(pty->sizes.size(), started);
}

TEST_F(ShellHost, ARefusedRequestDoesNotUseUpItsNonce) {
  const std::string n(24, 'k');
  auto bad = rig.open({.nonce = n, .sig = std::string(64, '1')});
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)->status(), 401);
  auto early = rig.open({.nonce = n, .ts = std::to_string(test::shellT0 - 500)});
  EXPECT_EQ((*early)->status(), 401);
  EXPECT_EQ(rig.host->seen().size(), 0u);
  auto good = rig.openLive({.nonce = n});
  ASSERT_TRUE(good);
  pty->waitStarted(1)->exit(true);
  EXPECT_EQ(good->recv()->kind, 'x');
  // The same signed request again, still inside the window.
  auto again = rig.open({.nonce = n});
  EXPECT_EQ((*again)->status(), 401);
}

TEST_F(ShellHost, ConsoleSizes) {
  using sz = std::pair<uint16_t, uint16_t>;
  struct tc {
    std::optional<std::string> cols, rows;
    sz want;
  } cases[] = {
      {std::nullopt, std::nullopt, {120, 32}},
      {"19", "300", {120, 300}},
      {"20", "301", {20, 32}},
      {"500", "5", {500, 5}},
      {"501", "4", {120, 32}},
      {"80x", "+24", {120, 32}},
  };
  size_t i = 0;
  for (auto& c : cases) {
    auto s = rig.openLive({.cols = c.cols, .rows = c.rows});
    ASSERT_TRUE(s);
    pty->waitStarted(++i)->exit(true);
    EXPECT_EQ(s->recv()->kind, 'x');
    EXPECT_EQ(pty->sizes.back(), c.want) << c.cols.value_or("-") << " " << c.rows.value_or("-");
  }
}

TEST_F(ShellHost, KeysAndSizesReachTheConsoleAndOutputComesBack) {
  // Keys sent in the same write as the request are kept.
  auto pipelined = test::macShellFrame(test::macShellKey(rig.mac.key(), std::string(32, 'n')), 'm', 0, 'i', "dir\r");
  auto s = rig.openLive({.nonce = std::string(32, 'n'), .pipelined = pipelined});
  ASSERT_TRUE(s);
  auto* p = pty->waitStarted(1);
  ASSERT_TRUE(p->waitFor([&] { return p->input == "dir\r"; }));
  // Count 1 follows the pipelined record.
  test::macShell& mac = *s;
  ASSERT_TRUE(mac.sendRaw(test::macShellFrame(mac.key(), 'm', 1, 'i', "ls\r")));
  ASSERT_TRUE(p->waitFor([&] { return p->input == "dir\rls\r"; }));
  for (size_t n : {3u, 5u})
    ASSERT_TRUE(mac.sendRaw(test::macShellFrame(mac.key(), 'm', n == 3 ? 2 : 3, 'r', std::string(n, '\x01'))));
  ASSERT_TRUE(mac.sendRaw(test::macShellFrame(mac.key(), 'm', 4, 'r', std::string("\x00\x00\x00\x18", 4))));
  ASSERT_TRUE(mac.sendRaw(test::macShellFrame(mac.key(), 'm', 5, 'q', "unknown kind")));
  ASSERT_TRUE(mac.sendRaw(test::macShellFrame(mac.key(), 'm', 6, 'r', std::string("\x00\x50\x00\x19", 4))));
  ASSERT_TRUE(p->waitFor([&] { return p->log.size() >= 2; }));
  EXPECT_EQ(without(p->calls(), "VIOLATION"), (std::vector<std::string>{"resize 0x24", "resize 80x25"}));

  p->emit("PS C:\\Users\\anna> ");
  auto out = mac.recv();
  ASSERT_TRUE(out) << out.error().msg;
  EXPECT_EQ(out->kind, 'o');
  EXPECT_EQ(out->payload, "PS C:\\Users\\anna> ");
  p->emit("bye\r\n");
  p->exit(true);
  EXPECT_EQ(mac.readUntil("bye").value_or(""), "bye\r\n");
  auto x = mac.recv();
  ASSERT_TRUE(x);
  EXPECT_EQ(x->kind, 'x');
  EXPECT_EQ(x->payload, "");
  EXPECT_TRUE(mac.waitClosed());
  for (auto& c : p->calls()) EXPECT_FALSE(c.starts_with("VIOLATION")) << c;
}

TEST_F(ShellHost, ABadFrameOrTheMacLeavingEndsTheShell) {
  for (bool tamper : {true, false}) {
    SCOPED_TRACE(tamper ? "bad frame" : "Mac closed");
    size_t before = pty->count();
    auto s = rig.openLive();
    ASSERT_TRUE(s);
    auto* p = pty->waitStarted(before + 1);
    if (tamper) {
      // A frame replayed with an old count fails to open.
      ASSERT_TRUE(s->send('i', "a"));
      ASSERT_TRUE(p->waitFor([&] { return p->input == "a"; }));
      ASSERT_TRUE(s->sendRaw(test::macShellFrame(s->key(), 'm', 0, 'i', "a")));
      auto x = s->recv();
      ASSERT_TRUE(x) << x.error().msg;
      EXPECT_EQ(x->kind, 'x');
      EXPECT_TRUE(s->waitClosed());
    } else {
      s->close();
    }
    ASSERT_TRUE(p->waitFor([&] { return p->outputClosed; }));
    auto calls = p->calls();
    EXPECT_EQ(calls.front(), "terminate");
    for (auto& c : calls) EXPECT_FALSE(c.starts_with("VIOLATION")) << c;
    EXPECT_EQ(p->input, tamper ? "a" : "");
  }
}

TEST_F(ShellHost, AStartFailureReachesTheMacAsOutput) {
  pty->failure = "The system cannot find the file specified.";
  auto s = rig.openLive();
  ASSERT_TRUE(s);
  auto o = s->recv();
  ASSERT_TRUE(o) << o.error().msg;
  EXPECT_EQ(o->kind, 'o');
  EXPECT_EQ(o->payload, "\r\nCouldn’t start PowerShell: The system cannot find the file specified.\r\n");
  EXPECT_EQ(s->recv()->kind, 'x');
  EXPECT_TRUE(s->waitClosed());
}

// The shell ends while a key write is stuck in a console that no longer
// reads: the write is called off and the reader is out before the console
// and its input pipe are closed.
TEST_F(ShellHost, TheReaderIsOffTheConsoleBeforeItCloses) {
  pty->blockWrites = true;
  auto s = rig.openLive();
  ASSERT_TRUE(s);
  auto* p = pty->waitStarted(1);
  ASSERT_TRUE(s->send('i', "stuck"));
  ASSERT_TRUE(p->waitFor([&] { return p->writesPending == 1; }));
  p->exit(true);
  EXPECT_EQ(s->recv()->kind, 'x');
  ASSERT_TRUE(p->waitFor([&] { return p->outputClosed; }));
  EXPECT_EQ(p->calls(), (std::vector<std::string>{"ended", "cancelInput", "write cancelled", "closeConsole",
                                                  "cancelRead", "closeOutput"}));
  EXPECT_EQ(p->input, "");
}

// Output still open after the shell ended (a child kept the console): the
// session waits its grace, calls the pending read off and only then closes
// the output pipe.
TEST_F(ShellHost, APendingReadIsCalledOffBeforeTheOutputCloses) {
  auto s = rig.openLive();
  ASSERT_TRUE(s);
  auto* p = pty->waitStarted(1);
  ASSERT_TRUE(p->waitFor([&] { return p->readsPending == 1; }));
  p->exit(false);
  ASSERT_TRUE(p->waitFor([&] { return p->consoleClosed; }));
  EXPECT_FALSE(p->readCancelled);
  ASSERT_TRUE(rig.advanceUntil([&] {
    std::lock_guard lk(p->mu);
    return p->outputClosed;
  }));
  EXPECT_EQ(p->calls(),
            (std::vector<std::string>{"ended", "cancelInput", "closeConsole", "cancelRead", "closeOutput"}));
  EXPECT_EQ(s->recv()->kind, 'x');
  EXPECT_TRUE(s->waitClosed());
}

TEST(TerminalRoutes, ThePCSaysWhereTerminalsOpen) {
  shellHost host(std::make_shared<scriptedStarter>());
  httpServer srv({});
  host.registerTerminal(srv);
  ASSERT_TRUE(srv.listen());
  std::jthread serving([&](std::stop_token st) { (void)srv.serve(st); });
  auto ask = [&](std::string method, std::string path, bool header, std::string body = "{}") {
    httpClientRequest r;
    r.method = std::move(method);
    r.url = "http://127.0.0.1:" + std::to_string(srv.port()) + path;
    if (header) r.headers.set("X-Tesmora", "1");
    r.body = std::move(body);
    auto got = httpDo(r);
    EXPECT_TRUE(got) << (got ? "" : got.error().msg);
    return got ? *got : httpClientResponse{};
  };
  auto open = ask("POST", "/api/term/open", true, R"({"cols":"80","rows":"24"})");
  EXPECT_EQ(open.status, 200);
  auto j = parseJSON(open.body);
  ASSERT_TRUE(j) << open.body;
  EXPECT_EQ((*j)["ok"], false);
  EXPECT_EQ((*j)["msg"], "Open the terminal from Kelvara on the Mac");
  struct tc {
    std::string method, path;
    bool header;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"POST", "/api/term/open", false, "{}", 403, "forbidden\n"},
      {"GET", "/api/term/close", true, "", 403, "forbidden\n"},
      {"POST", "/api/term/stream", true, R"({"id":"t1"})", 410, "gone\n"},
      {"POST", "/api/term/input", true, R"({"id":"t1","data":"ZGly"})", 410, "gone\n"},
      {"POST", "/api/term/input", true, "not json", 410, "gone\n"},
      {"POST", "/api/term/close", true, R"({"id":"t1"})", 204, ""},
  };
  for (auto& c : cases) {
    auto r = ask(c.method, c.path, c.header, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.text) << c.method << " " << c.path;
  }
  srv.stop();
}

}  // namespace
}  // namespace kv
