#include "bridge/shell.h"

#include <charconv>
#include <condition_variable>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/panelheader.h"
#include "base/scope.h"
#include "core/app.h"
#include "core/peer.h"
#include "core/sign.h"

namespace kv {

namespace {

constexpr std::string_view rawOK = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
constexpr size_t termBodyLimit = 256 << 10;

long long decimalOrZero(std::string_view s) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// Keeps the link's reader off the console once the session closes it. The
// reader enters for each write, resize or terminate; stop waits until it is
// out again, and after stop it never gets in.
class consoleGate {
 public:
  bool enter() {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    inside_++;
    return true;
  }
  void leave() {
    std::lock_guard lk(mu_);
    if (--inside_ == 0) cv_.notify_all();
  }
  // cancel unblocks a write the reader may be stuck in.
  template <class F>
  void stop(F cancel) {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cancel();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return inside_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  int inside_ = 0;
};

struct sessionState {
  std::unique_ptr<ptyProcess> pty;
  consoleGate gate;
};

// Mac to PC: records until the link fails. Keys and sizes go to the console
// while the gate lets them; a failed link ends the shell.
void inputTask(shellConn& link, sessionState& s) {
  for (;;) {
    auto rec = link.recv();
    if (!rec) break;
    if (rec->kind == shellInput) {
      if (!s.gate.enter()) continue;
      (void)s.pty->write(rec->payload);  // a console that stopped reading is no reason to end
      s.gate.leave();
    } else if (rec->kind == shellResize && rec->payload.size() == 4) {
      auto b = [&](int i) { return static_cast<uint16_t>(static_cast<unsigned char>(rec->payload[i])); };
      if (!s.gate.enter()) continue;
      s.pty->resize(static_cast<uint16_t>(b(0) << 8 | b(1)), static_cast<uint16_t>(b(2) << 8 | b(3)));
      s.gate.leave();
    }
  }
  if (s.gate.enter()) {
    s.pty->terminate();
    s.gate.leave();
  }
}

}  // namespace

bool replaySet::insertIfNew(const std::string& nonce, long long now) {
  std::lock_guard lk(mu_);
  return seen_.emplace(nonce, now).second;
}

size_t replaySet::size() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

shellSize readShellSize(std::string_view cols, std::string_view rows) {
  shellSize s;
  long long c = decimalOrZero(cols), r = decimalOrZero(rows);
  if (c >= 20 && c <= 500) s.cols = static_cast<uint16_t>(c);
  if (r >= 5 && r <= 300) s.rows = static_cast<uint16_t>(r);
  return s;
}

result<void> dialPCShell() { return fail("Open the terminal from Kelvara on the Mac"); }

httpResponse shellHost::hShell(App& app, httpRequest& req, httpExchange& ex) {
  const std::string nonce = req.headers.get("X-TQ-Nonce");
  if (req.method != "POST" || nonce.size() < shellNonceMin || nonce.size() > shellNonceMax)
    return httpResponse::text(401, "unauthorized");
  // The nonce is used up only by a request that passed every other test.
  auto mac = app.verifyMacRequest(req, macRoutes::shell, {nonce});
  if (!mac || !seen_.insertIfNew(nonce, mac->now)) return httpResponse::text(401, "unauthorized");
  const std::string& key = mac->key;
  shellSize size = readShellSize(req.headers.get("X-TQ-Cols"), req.headers.get("X-TQ-Rows"));

  auto conn = ex.takeOver();
  if (!conn) return {};
  // Keystrokes are small: no waiting to fill a segment. A Mac that vanished
  // without a word is noticed by the probes and ends the shell.
  conn->tune(tcpTuning{.noDelay = true,
                       .sendBuffer = 0,
                       .keepAliveIdle = std::chrono::seconds(30),
                       .keepAliveInterval = std::chrono::seconds(10),
                       .keepAliveProbes = 3});
  auto link = newShellConn(*conn, key, nonce, true);
  // The link's reader may outlive the shell: the connection is closed
  // first, then it is waited for.
  taskGroup beside;
  scopeExit closing([&] {
    conn->close();
    beside.wait();
  });
  if (!conn->writeAll(rawOK) || !link) return {};

  if (auto r = runConPTY(**link, size.cols, size.rows, beside, app.clock()); !r)
    (void)(*link)->send(shellOutput, "\r\nCouldn’t start PowerShell: " + r.error().msg + "\r\n");
  (void)(*link)->send(shellExit, "");
  return {};
}

result<void> shellHost::runConPTY(shellConn& link, uint16_t cols, uint16_t rows, taskGroup& beside, Clock& clock) {
  auto started = pty_->start(cols, rows);
  if (!started) return fail(started.error());
  auto s = std::make_shared<sessionState>();
  s->pty = std::move(*started);
  logf("shell: PowerShell opened for the paired Mac (pid %d)", s->pty->pid());

  doneLatch outputDone;
  std::jthread output([&link, s, &outputDone] {
    std::string buf(shellReadPiece, '\0');
    for (;;) {
      auto n = s->pty->read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      if (!link.send(shellOutput, std::string_view(buf.data(), *n))) break;
    }
    outputDone.close();
  });
  beside.spawn([&link, s] { inputTask(link, *s); });

  s->pty->wait();
  // The reader is off the console before the console and its pipes go.
  s->gate.stop([&] { s->pty->cancelInput(); });
  s->pty->closeConsole();
  outputDone.wait(shellOutputGrace, clock);
  // A read still pending is called off before its pipe is closed.
  s->pty->cancelRead();
  output.join();
  s->pty->closeOutput();
  logf("shell: closed");
  return {};
}

void shellHost::registerTerminal(httpServer& srv) {
  auto route = [&srv](const std::string& path, std::function<httpResponse(const json&)> answer) {
    httpRouteOptions ro;
    ro.deferBody = true;
    srv.handle(
        path,
        [answer = std::move(answer)](httpRequest& req, httpExchange& ex) {
          if (req.method != "POST" || !panelHeaderOK(req)) return httpResponse::text(403, "forbidden");
          json values = json::object();
          if (auto body = ex.readBody(termBodyLimit); body) {
            auto j = parseJSON(*body);
            if (j && j->is_object()) values = *j;
          }
          return answer(values);
        },
        ro);
  };
  route("/api/term/open", [](const json&) {
    auto r = dialPCShell();
    json j = json::object();
    j["ok"] = r.has_value();
    j["msg"] = r ? std::string() : r.error().msg;
    return writeJSON(j);
  });
  // The PC keeps no terminal sessions of its own: no id is ever found.
  route("/api/term/stream", [](const json&) { return httpResponse::text(410, "gone"); });
  route("/api/term/input", [](const json&) { return httpResponse::text(410, "gone"); });
  route("/api/term/close", [](const json&) {
    httpResponse r;
    r.status = 204;
    return r;
  });
}

}  // namespace kv
