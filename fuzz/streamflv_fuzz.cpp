// The encoder-output reader on FLV cut into random reads: the messages and
// the final error must not depend on how the bytes arrive, each message must
// carry its own length, and the keyframe look-ahead must consume nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "streamhost/flv.h"
#include "streamhost/framing.h"

namespace {

class chunks final : public kv::byteSource {
 public:
  chunks(const std::string& d, std::uint64_t seed, std::size_t maxChunk) : d_(d), r_(seed | 1), max_(maxChunk) {}
  kv::result<std::size_t> read(void* buf, std::size_t n) override {
    if (pos_ >= d_.size()) return kv::fail("EOF");
    r_ ^= r_ << 13, r_ ^= r_ >> 7, r_ ^= r_ << 17;
    std::size_t take = std::min({n, d_.size() - pos_, 1 + static_cast<std::size_t>(r_ % max_)});
    std::memcpy(buf, d_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  const std::string& d_;
  std::size_t pos_ = 0;
  std::uint64_t r_;
  std::size_t max_;
};

struct outcome {
  std::vector<std::string> msgs;
  std::string err;
  bool operator==(const outcome&) const = default;
};

outcome readAll(kv::peekReader& r) {
  outcome o;
  if (auto d = r.discard(kv::flvFileHead); !d) {
    o.err = d.error().msg;
    return o;
  }
  char head[kv::flvTagHead];
  for (;;) {
    auto m = kv::readFLVPacket(r, head);
    if (!m) {
      o.err = m.error().msg;
      return o;
    }
    if (m->empty()) continue;
    KV_FUZZ_CHECK(m->size() >= 5 && kv::getBE32(*m, 1) == m->size() - 5);
    KV_FUZZ_CHECK((*m)[0] == 'H' || ((*m)[0] == 'V' && m->size() >= 10 && ((*m)[5] == 0 || (*m)[5] == 1)));
    o.msgs.push_back(std::move(*m));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::fuzz::quiet();
  FuzzedDataProvider in(data, size);
  const std::size_t chunkA = in.ConsumeIntegralInRange<std::size_t>(1, 5000);
  const std::size_t chunkB = in.ConsumeIntegralInRange<std::size_t>(1, 5000);
  const std::size_t buffer = in.ConsumeIntegralInRange<std::size_t>(16, 1 << 16);
  const std::uint64_t seed = in.ConsumeIntegral<std::uint64_t>();
  const std::string flv = in.ConsumeRemainingBytesAsString();

  chunks a(flv, seed, chunkA);
  kv::peekReader ra(a, buffer);
  outcome first = readAll(ra);

  // Another cut, after a look for a key frame that must leave everything in place.
  chunks b(flv, seed ^ 0x5555, chunkB);
  kv::peekReader rb(b, buffer);
  (void)kv::waitForWindowKeyframe(rb);
  outcome second = readAll(rb);
  KV_FUZZ_CHECK(first == second);
  return 0;
}
