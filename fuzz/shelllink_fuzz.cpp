// The shell link's records as the Mac sends them: records sealed by a real
// sending side, then damaged (a byte flipped, the stream cut, bytes put in
// between). The receiver opens exactly the records before the damage, in
// order and unchanged, and never one after it; bytes that were never a
// record at all open nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/shell_link.h"
#include "fuzz/fuzz_common.h"

namespace {

// Collects what is written; reads what was collected, a few bytes at a time.
class pipeConn final : public kv::netConn {
 public:
  explicit pipeConn(size_t chunk) : chunk_(chunk) {}
  kv::result<size_t> read(void* buf, size_t n) override {
    if (pos_ >= data.size()) return kv::fail("EOF");
    size_t k = std::min({n, chunk_, data.size() - pos_});
    std::memcpy(buf, data.data() + pos_, k);
    pos_ += k;
    return k;
  }
  kv::result<void> writeAll(const void* buf, size_t n) override {
    data.append(static_cast<const char*>(buf), n);
    return {};
  }
  void setReadTimeout(std::chrono::milliseconds) override {}
  void setWriteTimeout(std::chrono::milliseconds) override {}
  void close() override {}
  std::string remoteAddr() const override { return "127.0.0.1:1"; }
  std::string localAddr() const override { return "127.0.0.1:2"; }
  std::string data;

 private:
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::fuzz::quiet();
  FuzzedDataProvider in(data, size);
  const bool raw = in.ConsumeBool();
  const size_t chunk = in.ConsumeIntegralInRange<size_t>(1, 4096);
  pipeConn wire(chunk);
  auto mac = kv::newShellConn(wire, "pair-key", "nonce", false);
  auto pc = kv::newShellConn(wire, "pair-key", "nonce", true);
  KV_FUZZ_CHECK(mac && pc);

  if (raw) {
    // Bytes from someone without the key.
    wire.data = in.ConsumeRemainingBytesAsString();
    for (;;) {
      auto r = (*pc)->recv();
      if (!r) break;
      KV_FUZZ_CHECK(false);  // nothing opens without the key
    }
    return 0;
  }

  std::vector<kv::shellConn::record> sent;
  std::vector<size_t> ends;  // where each record ends on the wire
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < count; i++) {
    kv::shellConn::record rec;
    rec.kind = in.ConsumeIntegral<char>();
    rec.payload = in.ConsumeRandomLengthString(2048);
    KV_FUZZ_CHECK((*mac)->send(rec.kind, rec.payload).has_value());
    sent.push_back(std::move(rec));
    ends.push_back(wire.data.size());
  }
  // The damage: a flipped byte, a cut, or bytes put in.
  const std::string onWire = wire.data;
  const int damage = in.ConsumeIntegralInRange<int>(0, 3);
  if (damage > 0 && !wire.data.empty()) {
    size_t at = in.ConsumeIntegralInRange<size_t>(0, wire.data.size() - 1);
    if (damage == 1) {
      uint8_t mask = in.ConsumeIntegralInRange<uint8_t>(1, 255);
      wire.data[at] = static_cast<char>(wire.data[at] ^ mask);
    } else if (damage == 2) {
      wire.data.resize(at);
    } else {
      std::string extra = in.ConsumeRandomLengthString(64);
      if (extra.empty()) extra = "x";
      wire.data.insert(at, extra);
    }
  }
  // The damage starts at the first byte that really differs from what was
  // sent: bytes put in may begin with the very bytes they push along.
  const size_t intact = static_cast<size_t>(
      std::mismatch(onWire.begin(), onWire.end(), wire.data.begin(), wire.data.end()).first -
      onWire.begin());
  size_t whole = 0;  // the records that end before the damage
  while (whole < ends.size() && ends[whole] <= intact) whole++;

  std::vector<kv::shellConn::record> got;
  for (;;) {
    auto r = (*pc)->recv();
    if (!r) break;
    got.push_back(std::move(*r));
  }
  KV_FUZZ_CHECK(got.size() == whole);
  for (size_t i = 0; i < got.size(); i++)
    KV_FUZZ_CHECK(got[i].kind == sent[i].kind && got[i].payload == sent[i].payload);
  KV_FUZZ_CHECK((*pc)->received() == got.size());
  return 0;
}
