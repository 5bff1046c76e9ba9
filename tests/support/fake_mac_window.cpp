#include "tests/support/fake_mac_window.h"

#include <turbojpeg.h>

#include <atomic>
#include <thread>

#include "base/crypto.h"
#include "core/sign.h"

namespace kv::test {

fakeMacWindow::fakeMacWindow(fakeMac& mac) : mac_(mac) {
  mac_.serveStream([this](httpRequest& r, httpExchange& x) { return serve(r, x); });
}

fakeMacWindow::~fakeMacWindow() {
  mac_.serveStream(nullptr);
  std::unique_lock lk(mu_);
  ending_ = true;
  cv_.notify_all();
  cv_.wait_for(lk, std::chrono::seconds(10), [&] { return open_ == 0; });
}

void fakeMacWindow::setPlan(plan p) {
  std::lock_guard lk(mu_);
  plan_ = std::move(p);
}

std::string fakeMacWindow::frameKey() const {
  std::string m(labels::sealKey);
  m += mac_.key();
  m += "tesmora-frame-v1|";
  return sha256Raw(m);
}

std::string fakeMacWindow::seal(std::string_view plain) const { return aesGcmSealRaw(frameKey(), plain); }

std::string fakeMacWindow::sealUnder(std::string_view pairKey, std::string_view plain) const {
  std::string m(labels::sealKey);
  m += pairKey;
  m += "tesmora-frame-v1|";
  return aesGcmSealRaw(sha256Raw(m), plain);
}

std::string fakeMacWindow::framed(std::string_view bytes) {
  std::string out;
  putBE32(out, static_cast<int32_t>(bytes.size()));
  return out + std::string(bytes);
}

void fakeMacWindow::send(std::string wire) {
  std::lock_guard lk(mu_);
  outgoing_.push_back(std::move(wire));
  cv_.notify_all();
}

void fakeMacWindow::end() {
  std::lock_guard lk(mu_);
  endNow_ = true;
  cv_.notify_all();
}

std::vector<fakeMacWindow::call> fakeMacWindow::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<std::string> fakeMacWindow::inputs() const {
  std::lock_guard lk(mu_);
  return inputs_;
}

std::vector<std::string> fakeMacWindow::waitInputs(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return inputs_.size() >= n; });
  return inputs_;
}

size_t fakeMacWindow::badInputs() const {
  std::lock_guard lk(mu_);
  return bad_;
}

bool fakeMacWindow::waitBodyClosed(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return bodyClosed_; });
}

size_t fakeMacWindow::streamsOpen() const {
  std::lock_guard lk(mu_);
  return open_;
}

httpResponse fakeMacWindow::serve(httpRequest& req, httpExchange& x) {
  call c;
  c.id = req.headers.get("X-TQ-Mac-Window");
  c.ts = req.headers.get("X-TQ-TS");
  c.sig = req.headers.get("X-TQ-Sig");
  c.input = req.headers.get("X-TQ-Input");
  c.strips = req.headers.get("X-TQ-Strips");
  c.valid = req.method == "POST" && !c.id.empty() && c.input == "duplex" && c.strips == "1" &&
            mac_.validMsg("macwindowstream", c.ts, c.sig, c.id);
  plan p;
  size_t mine = 0;
  {
    std::lock_guard lk(mu_);
    calls_.push_back(c);
    p = plan_;
    if (c.valid) {
      // Frames and the end go to the newest stream from now on.
      mine = ++seq_;
      endNow_ = false;
      bodyClosed_ = false;
    }
  }
  if (!c.valid) return httpResponse::text(401, "unauthorized");
  if (p.status != 200) {
    httpResponse r;
    r.status = p.status;
    r.body = p.refusal;
    r.headers.set("Content-Type", "text/plain; charset=utf-8");
    return r;
  }
  auto conn = x.takeOver();
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
  if (p.duplex) head += "X-TQ-Input: duplex\r\n";
  head += "Connection: close\r\n\r\n";
  if (!conn->writeAll(head)) return {};
  {
    std::lock_guard lk(mu_);
    open_++;
  }
  std::atomic<bool> closed{false};
  std::thread reader([this, &conn, &closed, mine] {
    readBody(*conn);
    std::lock_guard lk(mu_);
    closed = true;
    if (mine == seq_) bodyClosed_ = true;
    cv_.notify_all();
  });
  for (;;) {
    std::unique_lock lk(mu_);
    auto newest = [&] { return mine == seq_; };
    cv_.wait_for(lk, std::chrono::milliseconds(50),
                 [&] { return (newest() && (!outgoing_.empty() || endNow_)) || ending_ || closed; });
    if ((newest() && endNow_) || ending_ || closed) break;
    if (!newest() || outgoing_.empty()) continue;
    std::string w = std::move(outgoing_.front());
    outgoing_.pop_front();
    lk.unlock();
    if (!conn->writeAll(w)) break;
  }
  conn->close();
  reader.join();
  std::lock_guard lk(mu_);
  open_--;
  cv_.notify_all();
  return {};
}

// The request body: chunks, each holding whole or partial input frames.
void fakeMacWindow::readBody(netConn& c) {
  std::string in, body;
  char buf[4096];
  auto fill = [&]() {
    auto n = c.read(buf, sizeof buf);
    if (!n) return false;
    in.append(buf, *n);
    return true;
  };
  const std::string key = frameKey();
  for (;;) {
    auto eol = in.find("\r\n");
    if (eol == std::string::npos) {
      if (!fill()) break;
      continue;
    }
    size_t size = std::stoul(in.substr(0, eol), nullptr, 16);
    if (size == 0) break;
    while (in.size() < eol + 2 + size + 2)
      if (!fill()) return;
    body += in.substr(eol + 2, size);
    in.erase(0, eol + 2 + size + 2);
    while (body.size() >= 4) {
      auto* u = reinterpret_cast<const unsigned char*>(body.data());
      size_t n = size_t(u[0]) << 24 | size_t(u[1]) << 16 | size_t(u[2]) << 8 | u[3];
      if (body.size() < 4 + n) break;
      auto plain = aesGcmOpenRaw(key, std::string_view(body).substr(4, n), "tesmora-inpt-v1|");
      std::lock_guard lk(mu_);
      if (plain)
        inputs_.push_back(*plain);
      else
        bad_++;
      cv_.notify_all();
      body.erase(0, 4 + n);
    }
  }
}

std::string testJPEGOf(const std::vector<uint8_t>& bgra, int w, int h, int quality) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj, bgra.data(), w, 4 * w, h, TJPF_BGRA, &out, &size, TJSAMP_444, quality, 0);
  std::string jpeg = rc == 0 ? std::string(reinterpret_cast<char*>(out), size) : std::string();
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

std::string testJPEG(int w, int h, uint8_t b, uint8_t g, uint8_t r, int quality) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = 255;
  }
  return testJPEGOf(px, w, h, quality);
}

std::string withMacMetadata(std::string_view jpeg, std::string_view fields) {
  std::string out = "\xFF\xD8\xFF\xEF";
  size_t L = fields.size() + 6;
  out += char(L >> 8);
  out += char(L & 0xff);
  out += "TQW1";
  out += fields;
  out += jpeg.substr(2);
  return out;
}

void putBE32(std::string& out, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  for (int s = 24; s >= 0; s -= 8) out += char((u >> s) & 0xff);
}

void putBE64(std::string& out, int64_t v) {
  putBE32(out, static_cast<int32_t>(static_cast<uint64_t>(v) >> 32));
  putBE32(out, static_cast<int32_t>(static_cast<uint64_t>(v) & 0xffffffffu));
}

}  // namespace kv::test
