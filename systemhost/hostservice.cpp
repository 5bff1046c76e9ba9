#include "systemhost/hostservice.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/winname.h"

namespace kv {

result<process> startOnDesktop(const std::string& program, const std::vector<std::string>& args,
                               const std::string& desktop, const std::filesystem::path& errFile) {
  static std::mutex startMu;
  std::lock_guard lk(startMu);
  processSpec spec;
  spec.exe = program;
  spec.args = args;
  spec.hidden = true;
  spec.captureOutput = true;
  spec.desktop = desktop;
  spec.errorFile = errFile.string();
  spec.outputBuffer = 1 << 20;
  return startProcess(spec);
}

void hostService::noteFailure(std::string& last, const std::string& now) {
  std::lock_guard lk(failMu_);
  if (now == last) return;
  last = now;
  if (!now.empty()) logf("host: input desktop: %s", now.c_str());
}

void hostService::follow(desktopBinding& b) {
  auto r = b.follow();
  noteFailure(followErr_, r ? std::string() : r.error().msg);
}

std::string hostService::inputDesktopName() {
  auto r = d_.desktop->inputDesktopName();
  noteFailure(desktopErr_, r ? std::string() : r.error().msg);
  return r.value_or("");
}

void hostService::hostInput(bufferedConn& c) {
  auto binding = d_.desktop->bindThread();
  std::optional<steadyTime> checked;
  for (;;) {
    auto m = d_.parts->readMessage(c, 4096);
    if (!m) break;
    // The input desktop is looked at now and then, not per message.
    auto now = clock_.now();
    if (!checked || now - *checked >= std::chrono::milliseconds(80)) {
      checked = now;
      follow(*binding);
    }
    d_.parts->applyInput(m->first, m->second);
  }
  d_.parts->releaseAllKeys();
}

void hostService::hostVideo(bufferedConn& c, const std::string& encoder, int fps, int kbps) {
  std::string desktop = inputDesktopName();
  if (desktop.empty()) {
    (void)c.writeAll("err no input desktop\n");
    return;
  }
  auto args = d_.parts->desktopEncoderArgs(encoder, fps, kbps, false);
  auto child =
      startOnDesktop(d_.ffmpeg.string(), args, "winsta0\\" + desktop, d_.dataDir / ("ffmpeg-" + encoder + ".log"));
  if (!child) {
    logf("host: start ffmpeg on %s: %s", desktop.c_str(), child.error().msg.c_str());
    (void)c.writeAll("err " + child.error().msg + "\n");
    return;
  }
  d_.parts->boostPID(child->pid());
  std::once_flag killed;
  auto kill = [&] { std::call_once(killed, [&] { child->kill(); }); };
  if (!c.writeAll("ok " + desktop + " " + hostProtocolVersion + "\n")) {
    kill();
    return;
  }
  {
    // Whatever the client sends is dropped; its end of the stream ends ours.
    std::jthread drain([&] {
      char b[64];
      while (c.read(b, sizeof b)) {
      }
      kill();
    });
    std::jthread watch([&](std::stop_token st) {
      while (clock_.sleepFor(std::chrono::milliseconds(100), st)) {
        std::string now = inputDesktopName();
        if (!now.empty() && now != desktop) {
          kill();
          return;
        }
      }
    });
    std::string buf;
    auto never = std::chrono::steady_clock::now() + std::chrono::hours(24 * 365);
    while (child->readStdoutSome(buf, 1 << 16, never)) {
      if (!c.writeAll(buf)) break;
      buf.clear();
    }
    watch.request_stop();
    kill();
    c.close();
  }
}

bool hostService::hostWindowOp(const std::vector<std::string>& f) {
  if (f.size() < 3) return false;
  std::vector<int64_t> n;
  for (size_t i = 1; i < f.size(); i++) {
    auto v = parseInt64(f[i]);
    if (!v) return false;
    n.push_back(*v);
  }
  auto binding = d_.desktop->bindThread();
  follow(*binding);
  // An eighth field is where the caller wants the window in the order;
  // without it, the top.
  if (f[0] == "pos" && (f.size() == 7 || f.size() == 8)) {
    return d_.desktop->setWindowPos(n[0], f.size() == 8 ? n[6] : 0, static_cast<int32_t>(n[1]),
                                    static_cast<int32_t>(n[2]), static_cast<int32_t>(n[3]), static_cast<int32_t>(n[4]),
                                    static_cast<uint32_t>(n[5]));
  }
  if (f[0] == "show" && f.size() == 3) return d_.desktop->showWindow(n[0], static_cast<int32_t>(n[1]));
  return false;
}

bool hostService::hostKill(const std::string& pidText, const std::string& exe) {
  auto pid = parseUint32(pidText);
  if (!pid || *pid <= 4 || exe.empty()) return false;
  uint32_t console = d_.desktop->consoleSession();
  if (console == 0 || console == 0xFFFFFFFF) return false;
  auto t = d_.desktop->openForKill(*pid);
  if (!t) return false;
  auto session = t->session();
  if (!session || *session == 0 || *session != console) return false;
  // Only what the console's own user runs, and nothing Windows needs.
  std::string user = d_.desktop->sessionUserSid(console);
  if (user.empty() || t->userSid() != user || t->critical()) return false;
  std::string image = t->imagePath();
  if (image.empty()) return false;
  auto cut = image.find_last_of("\\/");
  std::string name = cut == std::string::npos ? image : image.substr(cut + 1);
  if (!winSameName(name, exe)) return false;
  return t->terminate();
}

}  // namespace kv
