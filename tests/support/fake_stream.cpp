#include "tests/support/fake_stream.h"

#include <string_view>

#include "core/sign.h"
#include "tests/support/fake_mac.h"

namespace kv::test {

std::string macStream::be16(uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

result<std::unique_ptr<macStream>> macStream::open(const fakeMac& mac, uint16_t pcPort, const request& r) {
  auto c = dialTCP("127.0.0.1", pcPort, std::chrono::seconds(5));
  if (!c) return fail(c.error());
  std::string ts = r.ts ? *r.ts : std::to_string(mac.now());
  std::string sig = r.sig ? *r.sig : mac.sign(std::string(labels::stream) + ts);
  std::string req = r.method + " /v1/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(pcPort) +
                    "\r\nX-TQ-TS: " + ts + "\r\nX-TQ-Sig: " + sig + "\r\n";
  for (auto& [k, v] : r.headers) req += k + ": " + v + "\r\n";
  req += "Content-Length: 0\r\n\r\n";
  req += r.pipelined;
  auto& conn = *c;
  conn->setWriteTimeout(std::chrono::seconds(5));
  if (auto w = conn->writeAll(req); !w) return fail(w.error());

  // The answer's head, byte by byte so nothing of the stream after it is eaten.
  // A generous bound: the agent answers at once unless the machine is loaded.
  conn->setReadTimeout(std::chrono::seconds(60));
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    char ch;
    auto got = conn->read(&ch, 1);
    if (!got) return fail("reading the answer: " + got.error().msg);
    head += ch;
    if (head.size() > 64 * 1024) return fail("answer head too long");
  }
  auto out = std::make_unique<macStream>();
  if (head.size() < 12 || !head.starts_with("HTTP/1.1 ")) return fail("bad status line: " + head);
  out->status_ = std::stoi(head.substr(9, 3));
  if (out->status_ != 200) {
    size_t len = 0;
    auto at = head.find("Content-Length: ");
    if (at != std::string::npos) len = std::stoul(head.substr(at + 16));
    std::string body(len, '\0');
    if (len > 0 && !readFull(*conn, body.data(), len)) return fail("reading the refusal");
    while (!body.empty() && body.back() == '\n') body.pop_back();
    out->body_ = body;
  }
  out->c_ = std::move(conn);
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
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto m = read(left);
    if (!m) return m.error().msg != "i/o timeout";
  }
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
virtualScreen inputRecorder::screen() {
  std::lock_guard lk(mu_);
  return screen_;
}
void inputRecorder::setScreen(virtualScreen s) {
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
