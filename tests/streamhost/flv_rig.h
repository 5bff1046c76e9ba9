// FLV built by hand for the reader's tests: tags as an encoder writes them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "streamhost/flv.h"
#include "streamhost/framing.h"
#include "streamhost/seams.h"
#include "streamhost/session.h"

namespace kv::test {

inline std::string flvHead() { return std::string("FLV\x01\x01\x00\x00\x00\x09", 9) + std::string(4, '\0'); }

inline std::string flvTag(uint8_t type, uint32_t ts, const std::string& data, int sizeFix = 0) {
  uint32_t size = static_cast<uint32_t>(static_cast<int>(data.size()) + sizeFix);
  std::string t;
  t += char(type);
  t += char(size >> 16), t += char(size >> 8), t += char(size);
  t += char(ts >> 16), t += char(ts >> 8), t += char(ts), t += char(ts >> 24);
  t += std::string(3, '\0');
  t += data;
  uint32_t prev = static_cast<uint32_t>(11 + data.size());
  t += char(prev >> 24), t += char(prev >> 16), t += char(prev >> 8), t += char(prev);
  return t;
}

// The AVC decoder configuration record as a video tag.
inline std::string avcHeader(uint32_t ts, const std::string& record) {
  return flvTag(9, ts, std::string("\x17\x00\x00\x00\x00", 5) + record);
}
// One picture of length-prefixed NAL units.
inline std::string avcPicture(uint32_t ts, bool key, const std::string& nals) {
  return flvTag(9, ts, std::string(key ? "\x17" : "\x27", 1) + std::string("\x01\x00\x00\x00", 4) + nals);
}
inline std::string nal(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body;
}

// Bytes given out in reads of at most `step`.
class bytesSource final : public byteSource {
 public:
  explicit bytesSource(std::string b, size_t step = 1 << 30) : b_(std::move(b)), step_(step) {}
  result<size_t> read(void* buf, size_t n) override {
    if (pos_ >= b_.size()) return fail("EOF");
    size_t take = std::min({n, step_, b_.size() - pos_});
    std::memcpy(buf, b_.data() + pos_, take);
    pos_ += take;
    if (onRead) onRead();
    return take;
  }
  size_t pos() const { return pos_; }
  std::function<void()> onRead;

 private:
  std::string b_;
  size_t step_;
  size_t pos_ = 0;
};

// A connection that records what the writer sends.
class recordConn final : public netConn {
 public:
  result<size_t> read(void*, size_t) override { return fail("EOF"); }
  result<void> writeAll(const void* b, size_t n) override {
    std::lock_guard lk(mu);
    wire.append(static_cast<const char*>(b), n);
    cv.notify_all();
    return {};
  }
  void setReadTimeout(std::chrono::milliseconds) override {}
  void setWriteTimeout(std::chrono::milliseconds) override {}
  void close() override {}
  std::string remoteAddr() const override { return "pipe"; }
  std::string localAddr() const override { return "pipe"; }
  std::mutex mu;
  std::condition_variable cv;
  std::string wire;
};

// Lets a writer send what the session has queued, then ends the session;
// gives the message types and key flags in order ("H", "K", "P").
inline std::vector<std::string> drainQueued(streamSession& s, recordConn& conn) {
  size_t queued = s.videoQueued();
  linkPacerNotBuilt link;
  std::jthread w([&] { s.writer(link); });
  std::string wire;
  {
    std::unique_lock lk(conn.mu);
    conn.cv.wait_for(lk, std::chrono::seconds(10), [&] {
      size_t n = 0;
      for (size_t at = 0; at + 5 <= conn.wire.size(); n++) at += 5 + getBE32(conn.wire, at + 1);
      return n >= queued;
    });
    wire = conn.wire;
  }
  s.close();
  std::vector<std::string> sent;
  for (size_t at = 0; at + 5 <= wire.size();) {
    char t = wire[at];
    sent.push_back(t == 'H' ? "H" : (wire[at + 5] == 1 ? "K" : "P"));
    at += 5 + getBE32(wire, at + 1);
  }
  return sent;
}

}  // namespace kv::test
