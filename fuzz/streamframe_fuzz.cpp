// The stream connection's message reader on a byte stream cut into random
// reads: it must give exactly the messages a plain model of the format
// finds, refuse an announced payload over the cap before reading it, and
// report a cut-off message as a read error. Framed messages read back as
// written.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "streamhost/framing.h"

namespace {

// A connection over fixed bytes that gives at most a random few per read.
class bytesConn final : public kv::netConn {
 public:
  bytesConn(std::string data, std::uint64_t seed, std::size_t maxChunk)
      : data_(std::move(data)), r_(seed | 1), maxChunk_(maxChunk) {}
  kv::result<std::size_t> read(void *buf, std::size_t n) override {
    if (pos_ >= data_.size()) return kv::fail("EOF");
    r_ ^= r_ << 13, r_ ^= r_ >> 7, r_ ^= r_ << 17;
    std::size_t take = std::min({n, data_.size() - pos_, 1 + static_cast<std::size_t>(r_ % maxChunk_)});
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  kv::result<void> writeAll(const void *, std::size_t) override { return kv::fail("read only"); }
  void setReadTimeout(std::chrono::milliseconds) override {}
  void setWriteTimeout(std::chrono::milliseconds) override {}
  void close() override {}
  std::string remoteAddr() const override { return "127.0.0.1:1"; }
  std::string localAddr() const override { return "127.0.0.1:2"; }
  std::size_t pos() const { return pos_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::uint64_t r_;
  std::size_t maxChunk_;
};

struct modelResult {
  std::vector<kv::streamMsg> msgs;
  bool tooLarge = false;  // the stream stopped at a header over the cap
  std::size_t used = 0;   // bytes taken up to the stop
};

modelResult decodeModel(const std::string &s, std::size_t cap) {
  modelResult m;
  std::size_t i = 0;
  while (s.size() - i >= 5) {
    std::uint32_t n = std::uint32_t(std::uint8_t(s[i + 1])) << 24 | std::uint32_t(std::uint8_t(s[i + 2])) << 16 |
                      std::uint32_t(std::uint8_t(s[i + 3])) << 8 | std::uint8_t(s[i + 4]);
    if (n > cap) {
      m.tooLarge = true;
      m.used = i + 5;
      return m;
    }
    if (s.size() - i - 5 < n) break;
    m.msgs.push_back({s[i], s.substr(i + 5, n)});
    i += 5 + n;
  }
  m.used = i;
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  kv::fuzz::quiet();
  FuzzedDataProvider in(data, size);
  const std::size_t cap = in.ConsumeBool() ? kv::maxInboundPayload : in.ConsumeIntegralInRange<std::size_t>(0, 70000);
  const std::size_t maxChunk = in.ConsumeIntegralInRange<std::size_t>(1, 9000);
  const std::uint64_t seed = in.ConsumeIntegral<std::uint64_t>();
  std::string stream = in.ConsumeRemainingBytesAsString();

  bytesConn c(stream, seed, maxChunk);
  std::vector<kv::streamMsg> got;
  kv::Error last;
  for (;;) {
    auto m = kv::readMessage(c, cap);
    if (!m) {
      last = m.error();
      break;
    }
    KV_FUZZ_CHECK(m->payload.size() <= cap);
    got.push_back(std::move(*m));
  }
  modelResult want = decodeModel(stream, cap);
  KV_FUZZ_CHECK(got.size() == want.msgs.size());
  for (std::size_t i = 0; i < got.size(); i++) {
    KV_FUZZ_CHECK(got[i].type == want.msgs[i].type && got[i].payload == want.msgs[i].payload);
  }
  if (want.tooLarge) {
    KV_FUZZ_CHECK(last.msg == "message too large");
    KV_FUZZ_CHECK(c.pos() == want.used);  // nothing of the refused payload was read
  } else {
    KV_FUZZ_CHECK(last.msg == "EOF");
  }

  // What frame() writes reads back unchanged.
  std::string wire;
  for (const auto &m : got) wire += kv::frame(m.type, m.payload);
  bytesConn back(wire, seed, maxChunk);
  for (const auto &m : got) {
    auto r = kv::readMessage(back, cap);
    KV_FUZZ_CHECK(r && r->type == m.type && r->payload == m.payload);
  }
  KV_FUZZ_CHECK(!kv::readMessage(back, cap));
  return 0;
}
