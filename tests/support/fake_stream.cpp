#include "tests/support/fake_stream.h"

#include <string_view>

#include "core/sign.h"
#include "tests/support/fake_mac.h"
#include "tests/support/take_over.h"

namespace kv::test {

std::string macStream::be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

result<std::unique_ptr<macStream>> macStream::open(const fakeMac& mac, uint16_t pcPort, const request& r) {
  std::string ts = r.ts ? *r.ts : std::to_string(mac.nextSignTime());
  std::string sig = r.sig ? *r.sig : mac.sign(std::string(labels::stream) + ts);
  std::string req = r.method + " /v1/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(pcPort) +
                    "\r\nX-TQ-TS: " + ts + "\r\nX-TQ-Sig: " + sig + "\r\n";
  for (auto& [k, v] : r.headers) req += k + ": " + v + "\r\n";
  req += "Content-Length: 0\r\n\r\n";
  req += r.pipelined;
  // A generous bound: the agent answers at once unless the machine is loaded.
  auto a = openTakeOver(pcPort, req, std::chrono::seconds(60));
  if (!a) return fail(a.error());
  auto out = std::make_unique<macStream>();
  out->status_ = a->status;
  out->body_ = std::move(a->refusal);
  out->c_ = std::move(a->conn);
  return out;
}

result<void> macStream::send(char type, std::string_view payload) {
  std::string m(1, type);
  uint32_t n = static_cast<uint32_t>(payload.size());
  m += static_cast<char>(n >> 24);
  m += static_cast<char>(n >> 16 & 0xFF);
  m += static_cast<char>(n >> 8 & 0xFF);
  m += static_cast<char>(n & 0xFF);
  m.append(payload);
  return sendRaw(m);
}

result<void> macStream::sendRaw(std::string_view bytes) {
  c_->setWriteTimeout(std::chrono::seconds(5));
  return c_->writeAll(bytes);
}

result<macStream::msg> macStream::read(std::chrono::milliseconds timeout) {
  c_->setReadTimeout(timeout);
  unsigned char h[5];
  if (auto r = readFull(*c_, h, 5); !r) return fail(r.error());
  uint32_t n = uint32_t(h[1]) << 24 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 8 | h[4];
  if (n > (64u << 20)) return fail("message too large");
  msg m;
  m.type = static_cast<char>(h[0]);
  m.payload.resize(n);
  if (n > 0) {
    if (auto r = readFull(*c_, m.payload.data(), n); !r) return fail(r.error());
  }
  return m;
}

result<macStream::msg> macStream::readType(char type, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("i/o timeout");
    auto m = read(left);
    if (!m || m->type == type) return m;
  }
}

bool macStream::waitClosed(std::chrono::milliseconds timeout) {
  return waitClosedBy([this](std::chrono::milliseconds left) { return read(left); }, timeout);
}

void macStream::close() { c_->close(); }

result<void> macStream::key(uint16_t macCode, bool down) { return send('K', be16(macCode) + char(down ? 1 : 0)); }
result<void> macStream::scan(uint16_t code, bool extended, bool down) {
  return send('X', be16(code) + char(extended ? 1 : 0) + char(down ? 1 : 0));
}
result<void> macStream::move(uint16_t x, uint16_t y) { return send('M', be16(x) + be16(y)); }
result<void> macStream::button(uint8_t b, bool down) {
  return send('B', std::string{static_cast<char>(b), static_cast<char>(down ? 1 : 0)});
}
result<void> macStream::buttonAt(uint8_t b, bool down, uint16_t x, uint16_t y) {
  return send('B', std::string{static_cast<char>(b), static_cast<char>(down ? 1 : 0)} + be16(x) + be16(y));
}
result<void> macStream::wheel(int16_t h, int16_t v) {
  return send('W', be16(static_cast<uint16_t>(h)) + be16(static_cast<uint16_t>(v)));
}

// ---- The recorder.

void inputRecorder::add(event e) {
  {
    std::lock_guard lk(mu_);
    ev_.push_back(e);
  }
  cv_.notify_all();
}

void inputRecorder::mouse(int32_t dx, int32_t dy, int32_t data, uint32_t flags) { add(mouseEv(dx, dy, data, flags)); }
void inputRecorder::key(uint16_t scan, uint32_t flags) { add(keyEv(scan, flags)); }
bool inputRecorder::setCursorPos(int x, int y) {
  {
    std::lock_guard lk(mu_);
    if (refuse_) return false;
  }
  add(cursorEv(x, y));
  return true;
}
winRect inputRecorder::screen() {
  std::lock_guard lk(mu_);
  return screen_;
}
void inputRecorder::setScreen(winRect s) {
  std::lock_guard lk(mu_);
  screen_ = s;
}
void inputRecorder::refuseCursor(bool on) {
  std::lock_guard lk(mu_);
  refuse_ = on;
}
std::vector<inputRecorder::event> inputRecorder::events() const {
  std::lock_guard lk(mu_);
  return ev_;
}
std::vector<inputRecorder::event> inputRecorder::waitEvents(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return ev_.size() >= n; });
  return ev_;
}
void inputRecorder::clear() {
  std::lock_guard lk(mu_);
  ev_.clear();
}

}  // namespace kv::test
