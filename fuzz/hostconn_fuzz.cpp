// One connection to the SYSTEM host as any local program may open it: the
// token line (or a proof request first), the command line, and for "input"
// the framed input messages, all cut into random reads. Nothing is done and
// nothing but a proof is written without the token; every reply is one
// known line; "win" and "kill" reach the desktop only with the numbers they
// need; input lands on the real injector, and no key stays held after the
// connection ends.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/tasks.h"
#include "fuzz/fuzz_common.h"
#include "streamhost/framing.h"
#include "streamhost/input.h"
#include "systemhost/hostproto.h"
#include "systemhost/hostservice.h"

namespace {

constexpr const char* token = "0123456789abcdef0123456789abcdef";

// What the client sees of the connection, kept past the host's ending of it.
struct clientView {
  std::string written;
  bool closed = false;
};

class clientConn final : public kv::netConn {
 public:
  clientConn(std::string data, size_t chunk, std::shared_ptr<clientView> v)
      : data_(std::move(data)), chunk_(chunk), v_(std::move(v)) {}
  kv::result<size_t> read(void* buf, size_t n) override {
    if (v_->closed || pos_ >= data_.size()) return kv::fail("EOF");
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  kv::result<void> writeAll(const void* buf, size_t n) override {
    if (v_->closed) return kv::fail("closed");
    v_->written.append(static_cast<const char*>(buf), n);
    return {};
  }
  void setReadTimeout(std::chrono::milliseconds) override {}
  void setWriteTimeout(std::chrono::milliseconds) override {}
  void close() override { v_->closed = true; }
  std::string remoteAddr() const override { return "127.0.0.1:50000"; }
  std::string localAddr() const override { return "127.0.0.1:47803"; }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
  std::shared_ptr<clientView> v_;
};

// Counts presses and releases by key; a release of a key never pressed is fine.
struct recordingSink final : kv::inputSink {
  std::map<uint32_t, int> down;
  void mouse(int32_t, int32_t, int32_t, uint32_t) override {}
  void key(uint16_t scan, uint32_t flags) override {
    uint32_t k = uint32_t(scan) << 1 | ((flags & kv::keyFlag::extended) ? 1 : 0);
    if (flags & kv::keyFlag::keyUp)
      down[k] = 0;
    else
      down[k] = 1;
  }
  bool setCursorPos(int, int) override { return true; }
  kv::winRect screen() override { return {0, 0, 1920, 1080}; }
};

struct binding final : kv::desktopBinding {
  kv::result<void> follow() override { return {}; }
};

struct fakeDesktop final : kv::hostDesktop {
  int moves = 0, shows = 0, opens = 0;
  kv::result<std::string> inputDesktopName() override { return std::string("Winlogon"); }
  std::unique_ptr<kv::desktopBinding> bindThread() override { return std::make_unique<binding>(); }
  bool setWindowPos(int64_t, int64_t, int, int, int, int, unsigned) override {
    moves++;
    return true;
  }
  bool showWindow(int64_t, int) override {
    shows++;
    return true;
  }
  uint32_t consoleSession() override { return 1; }
  std::string sessionUserSid(uint32_t) override { return "S-1-5-21-1"; }
  std::unique_ptr<kv::killTarget> openForKill(uint32_t pid) override {
    KV_FUZZ_CHECK(pid > 4);
    opens++;
    return nullptr;
  }
};

// The stream host's real framing and injector, over the recording sink.
struct realParts final : kv::hostStreamParts {
  std::shared_ptr<kv::injector> inj;
  explicit realParts(std::shared_ptr<kv::injector> i) : inj(std::move(i)) {}
  kv::result<std::pair<char, std::string>> readMessage(kv::netConn& nc, size_t max) override {
    auto m = kv::readMessage(nc, max);
    if (!m) return std::unexpected(m.error());
    KV_FUZZ_CHECK(m->payload.size() <= max);
    return std::make_pair(m->type, std::move(m->payload));
  }
  void applyInput(char t, std::string_view p) override { inj->applyInput(t, p); }
  void releaseAllKeys() override { inj->releaseAllKeys(); }
  std::vector<std::string> desktopEncoderArgs(std::string_view, int, int, bool) override { return {}; }
  void boostPID(int) override {}
};

// The real service for every command but video, which would start the encoder.
struct handlers final : kv::hostHandlers {
  kv::hostService& svc;
  int calls = 0;
  explicit handlers(kv::hostService& s) : svc(s) {}
  std::string inputDesktopName() override {
    calls++;
    return svc.inputDesktopName();
  }
  void hostInput(kv::bufferedConn& c) override {
    calls++;
    svc.hostInput(c);
  }
  void hostVideo(kv::bufferedConn&, const std::string& encoder, int fps, int kbps) override {
    calls++;
    KV_FUZZ_CHECK((encoder == "nvenc" || encoder == "qsv") && fps >= 10 && fps <= 240 && kbps >= 500 &&
                  kbps <= 300000);
  }
  bool hostWindowOp(const std::vector<std::string>& f) override {
    calls++;
    return svc.hostWindowOp(f);
  }
  bool hostKill(const std::string& pid, const std::string& exe) override {
    calls++;
    return svc.hostKill(pid, exe);
  }
  bool hostSaveAgent(const std::string& payload, const std::string&, const std::string&) override {
    calls++;
    KV_FUZZ_CHECK(!payload.empty() && payload.find_first_of(" \t\r\n") == std::string::npos);
    return false;
  }
};

bool knownReply(std::string_view w) {
  return w == "ok Winlogon 9\n" || w == "ok 9\n" || w == "ok true\n" || w == "ok false\n" ||
         w == "err bad request\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::fuzz::quiet();
  FuzzedDataProvider in(data, size);
  const size_t chunk = in.ConsumeIntegralInRange<size_t>(1, 8192);
  auto c = std::make_shared<clientView>();
  auto conn = std::make_unique<clientConn>(in.ConsumeRemainingBytesAsString(), chunk, c);

  auto sink = std::make_shared<recordingSink>();
  auto inj = std::make_shared<kv::injector>(sink);
  auto desk = std::make_shared<fakeDesktop>();
  kv::hostService::deps d;
  d.desktop = desk;
  d.parts = std::make_shared<realParts>(inj);
  // A clock that stands still: how often the desktop is looked at must not
  // depend on the machine's speed.
  kv::fakeClock clock;
  kv::hostService svc(std::move(d), clock);
  handlers h(svc);
  kv::handleHostConn(std::move(conn), token, h);

  KV_FUZZ_CHECK(c->closed);
  // A proof line may come first, then at most one reply.
  std::string_view w = c->written;
  if (w.starts_with("proof ")) {
    size_t lf = w.find('\n');
    KV_FUZZ_CHECK(lf == 6 + 64);
    w.remove_prefix(lf + 1);
  }
  KV_FUZZ_CHECK(w.empty() || knownReply(w));
  if (h.calls == 0) KV_FUZZ_CHECK(sink->down.empty() && desk->moves == 0 && desk->opens == 0);
  KV_FUZZ_CHECK(h.calls <= 1);
  for (auto& [k, isDown] : sink->down) KV_FUZZ_CHECK(isDown == 0);
  KV_FUZZ_CHECK(inj->heldKeys().empty());
  return 0;
}
