// The Mac window stream's frames, read from a stream cut into random
// pieces: exactly the frames a plain model of the format finds, never one
// past a bad length. Each frame is then read as a control record and as a
// picture's metadata block, which must keep every number in range.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "macviewer/macframe.h"

namespace {

std::vector<std::string> model(const std::string& s, uint32_t limit) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i + 4 <= s.size()) {
    auto* u = reinterpret_cast<const unsigned char*>(s.data() + i);
    uint32_t n = uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | u[3];
    if (n == 0 || n > limit || s.size() - i - 4 < n) break;
    out.push_back(s.substr(i + 4, n));
    i += 4 + n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::fuzz::quiet();
  FuzzedDataProvider in(data, size);
  const uint32_t limit = in.ConsumeIntegralInRange<uint32_t>(1, 1 << 16);
  const size_t step = in.ConsumeIntegralInRange<size_t>(1, 4096);
  std::string stream = in.ConsumeRemainingBytesAsString();
  size_t pos = 0;
  kv::macByteReader r = [&](char* buf, size_t n) -> kv::result<size_t> {
    size_t k = std::min({n, step, stream.size() - pos});
    std::copy_n(stream.data() + pos, k, buf);
    pos += k;
    return k;
  };
  std::vector<std::string> got;
  for (;;) {
    auto f = kv::readMacFrame(r, limit);
    if (!f) break;
    KV_FUZZ_CHECK(!f->empty() && f->size() <= limit);
    got.push_back(std::move(*f));
  }
  KV_FUZZ_CHECK(got == model(stream, limit));

  for (auto& f : got) {
    if (auto c = kv::parseMacControl(f)) {
      if (auto m = kv::macCornerOf(*c)) {
        KV_FUZZ_CHECK(m->n >= 0 && m->n <= 512 && m->w > 0);
        KV_FUZZ_CHECK(m->a.size() == size_t(m->n) * size_t(m->n));
      }
    }
    kv::macBitmap b;
    kv::macFrameHeader(f, b);
    kv::macFrameMetadata(f, f.size(), b);
    KV_FUZZ_CHECK(b.bounds.w >= 0 && b.bounds.h >= 0 && b.lights.w >= 0 && b.lights.h >= 0);
    KV_FUZZ_CHECK(b.capturedMs >= 0 && b.waitedUs >= 0 && b.encodeUs >= 0);
    KV_FUZZ_CHECK(b.radius >= 0 && b.radius <= 1920);
  }
  return 0;
}
