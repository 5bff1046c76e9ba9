// The fast-link frame reader on a stream cut into random pieces and read
// into random-sized buffers: it must deliver exactly what a plain model of
// the format finds, and never take input past a close frame. The writer's
// frames must read back as the bytes written.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/fastframe.h"
#include "fuzz/fuzz_common.h"

namespace {

using bytes = std::vector<std::uint8_t>;

struct model {
  bytes data;
  bool ended = false;
  std::size_t endAt = 0;  // input bytes up to and including the close header
};

model decodeModel(const bytes& s) {
  model m;
  std::size_t i = 0;
  while (i + kv::fastHeaderSize <= s.size()) {
    std::uint8_t kind = s[i];
    std::size_t n = std::size_t(s[i + 1]) << 8 | s[i + 2];
    i += kv::fastHeaderSize;
    if (kind == 1) {
      m.ended = true;
      m.endAt = i;
      return m;
    }
    std::size_t take = std::min(n, s.size() - i);
    if (kind == 0) m.data.insert(m.data.end(), s.begin() + i, s.begin() + i + take);
    i += take;
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t maxChunk = in.ConsumeIntegralInRange<std::size_t>(1, 70000);
  const std::size_t maxOut = in.ConsumeIntegralInRange<std::size_t>(1, 70000);
  const std::uint64_t seed = in.ConsumeIntegral<std::uint64_t>();
  bytes stream = in.ConsumeRemainingBytes<std::uint8_t>();

  std::uint64_t r = seed | 1;
  auto next = [&](std::size_t max) {
    r ^= r << 13, r ^= r >> 7, r ^= r << 17;
    return 1 + static_cast<std::size_t>(r % max);
  };

  kv::fastFrameReader rd;
  bytes got, outBuf(maxOut);
  std::size_t pos = 0;
  while (pos < stream.size() && !rd.ended()) {
    std::size_t chunk = std::min(next(maxChunk), stream.size() - pos);
    std::span<const std::uint8_t> piece(stream.data() + pos, chunk);
    while (!piece.empty() && !rd.ended()) {
      std::span<std::uint8_t> out(outBuf.data(), next(maxOut));
      auto st = rd.read(piece, out);
      KV_FUZZ_CHECK(st.used <= piece.size() && st.got <= out.size());
      KV_FUZZ_CHECK(st.used > 0 || st.got > 0 || rd.ended());
      got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(st.got));
      piece = piece.subspan(st.used);
      pos += st.used;
      KV_FUZZ_CHECK(rd.dataLeft() <= 0xffff);
    }
  }
  model m = decodeModel(stream);
  KV_FUZZ_CHECK(got == m.data);
  KV_FUZZ_CHECK(rd.ended() == m.ended);
  if (m.ended) KV_FUZZ_CHECK(pos == m.endAt);

  // Whatever goes through the writer reads back unchanged.
  bytes wire;
  kv::fastFrameWriter w([&](std::span<const std::uint8_t> h, std::span<const std::uint8_t> p) -> kv::result<void> {
    wire.insert(wire.end(), h.begin(), h.end());
    wire.insert(wire.end(), p.begin(), p.end());
    return {};
  });
  auto [sent, res] = w.write(stream);
  KV_FUZZ_CHECK(res && sent == stream.size());
  KV_FUZZ_CHECK(w.close() && !w.close());
  KV_FUZZ_CHECK(!w.write(stream).second || stream.empty());
  kv::fastFrameReader back;
  bytes again(stream.size() + 1);
  auto st = back.read(wire, again);
  KV_FUZZ_CHECK(st.got == stream.size() && std::equal(stream.begin(), stream.end(), again.begin()));
  KV_FUZZ_CHECK(back.ended() && st.used == wire.size());
  return 0;
}
