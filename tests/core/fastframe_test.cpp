#include "core/fastframe.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kv {
namespace {

using bytes = std::vector<std::uint8_t>;

bytes pattern(std::size_t n) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 7 + i / 251);
  return b;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reads a whole frame stream handed over in chunks of the given sizes
// (cycled), into an output buffer of outSize at a time.
struct readResult {
  bytes data;
  bool ended;
  std::size_t used;
};
readResult readAll(const bytes& stream, std::vector<std::size_t> chunks, std::size_t outSize) {
  fastFrameReader r;
  readResult res{{}, false, 0};
  bytes out(outSize);
  std::size_t at = 0, k = 0;
  while (at < stream.size() && !r.ended()) {
    std::size_t n = std::min(chunks[k++ % chunks.size()], stream.size() - at);
    std::span<const std::uint8_t> in(stream.data() + at, n);
    while (!in.empty() && !r.ended()) {
      auto s = r.read(in, out);
      res.data.insert(res.data.end(), out.begin(), out.begin() + std::ptrdiff_t(s.got));
      in = in.subspan(s.used);
      at += s.used;
    }
  }
  res.ended = r.ended();
  res.used = at;
  return res;
}

TEST(FastFrame, HeaderIsKindAndBigEndianLength) {
  EXPECT_EQ(fastFrame(fastKind::data, bytes{'a', 'b', 'c'}), (bytes{0, 0, 3, 'a', 'b', 'c'}));
  EXPECT_EQ(fastFrame(fastKind::close, {}), (bytes{1, 0, 0}));
  EXPECT_EQ(fastFrame(fastKind::keepAlive, {}), (bytes{2, 0, 0}));
  auto big = fastFrame(fastKind::data, pattern(0x1234));
  EXPECT_EQ(big[1], 0x12);
  EXPECT_EQ(big[2], 0x34);
  EXPECT_EQ(big.size(), 3u + 0x1234);
}

TEST(FastFrame, WritesAreCutInto32KiBDataFrames) {
  std::vector<bytes> frames;
  fastFrameWriter w([&](std::span<const std::uint8_t> h, std::span<const std::uint8_t> p) -> result<void> {
    frames.push_back(cat({bytes(h.begin(), h.end()), bytes(p.begin(), p.end())}));
    return {};
  });
  const bytes data = pattern(100000);
  auto [sent, r] = w.write(data);
  ASSERT_TRUE(r);
  EXPECT_EQ(sent, 100000u);
  std::vector<std::size_t> sizes;
  bytes joined;
  for (const auto& f : frames) {
    ASSERT_EQ(f[0], 0);
    std::size_t len = std::size_t(f[1]) << 8 | f[2];
    ASSERT_EQ(f.size(), 3 + len);
    sizes.push_back(len);
    joined.insert(joined.end(), f.begin() + 3, f.end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{32768, 32768, 32768, 1696}));
  EXPECT_EQ(joined, data);
}

TEST(FastFrame, WriteStopsAtTheFirstFailureAndCountsWhatWent) {
  int calls = 0;
  fastFrameWriter w([&](std::span<const std::uint8_t>, std::span<const std::uint8_t>) -> result<void> {
    if (++calls == 2) return fail("i/o timeout");
    return {};
  });
  auto [sent, r] = w.write(pattern(100000));
  EXPECT_EQ(sent, 32768u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "i/o timeout");
  EXPECT_EQ(calls, 2);
}

TEST(FastFrame, AfterCloseOnlyTheCloseFrameGoesOut) {
  std::vector<bytes> frames;
  fastFrameWriter w([&](std::span<const std::uint8_t> h, std::span<const std::uint8_t> p) -> result<void> {
    frames.push_back(cat({bytes(h.begin(), h.end()), bytes(p.begin(), p.end())}));
    return {};
  });
  ASSERT_TRUE(w.frame(fastKind::keepAlive, {}));
  EXPECT_TRUE(w.close());
  EXPECT_FALSE(w.close()) << "only the first close acts";
  EXPECT_TRUE(w.closed());
  auto [sent, r] = w.write(bytes{1, 2, 3});
  EXPECT_EQ(sent, 0u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), closedConnError());
  EXPECT_FALSE(w.frame(fastKind::keepAlive, {}));
  EXPECT_EQ(frames, (std::vector<bytes>{{2, 0, 0}, {1, 0, 0}}));
}

TEST(FastFrameReader, DeliversDataAndSkipsEverythingElse) {
  const bytes a = pattern(5000), b = pattern(300);
  const bytes stream = cat({
      fastFrame(fastKind::keepAlive, {}),
      fastFrame(fastKind::data, a),
      fastFrame(fastKind::data, {}),                // empty data frame
      fastFrame(fastKind::keepAlive, bytes{9, 9}),  // a keep-alive with a payload is skipped too
      {7, 0, 4, 'j', 'u', 'n', 'k'},                // a kind from the future
      {200, 0, 0},
      fastFrame(fastKind::data, b),
  });
  const bytes want = cat({a, b});
  // Every way of cutting the input and the output must give the same bytes.
  struct cut {
    std::vector<std::size_t> chunks;
    std::size_t out;
  } cuts[] = {{{stream.size()}, 65536}, {{1}, 65536}, {{1}, 1}, {{2, 3, 5, 7}, 13}, {{4096}, 100}, {{3}, 3}};
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.chunks[0]);
    SCOPED_TRACE(c.out);
    auto res = readAll(stream, c.chunks, c.out);
    EXPECT_EQ(res.data, want);
    EXPECT_FALSE(res.ended);
    EXPECT_EQ(res.used, stream.size());
  }
}

TEST(FastFrameReader, CloseEndsTheStreamAndNothingAfterIsRead) {
  const bytes stream = cat({fastFrame(fastKind::data, bytes{'o', 'k'}), fastFrame(fastKind::close, {}),
                            fastFrame(fastKind::data, bytes{'l', 'a', 't', 'e'})});
  for (std::size_t chunk : {std::size_t(1), std::size_t(4), stream.size()}) {
    auto res = readAll(stream, {chunk}, 64);
    EXPECT_EQ(res.data, (bytes{'o', 'k'}));
    EXPECT_TRUE(res.ended);
    EXPECT_EQ(res.used, 8u);
  }
}

TEST(FastFrameReader, TellsHowMuchOfTheDataFrameIsLeft) {
  fastFrameReader r;
  const bytes stream = fastFrame(fastKind::data, pattern(10));
  bytes out(4);
  EXPECT_EQ(r.dataLeft(), 0u);
  auto s = r.read(std::span(stream).first(2), out);  // half a header
  EXPECT_EQ(s.used, 2u);
  EXPECT_EQ(r.dataLeft(), 0u);
  s = r.read(std::span(stream).subspan(2), out);
  EXPECT_EQ(s.used, 5u);  // the header's last byte and four data bytes
  EXPECT_EQ(s.got, 4u);
  EXPECT_EQ(r.dataLeft(), 6u);
  s = r.read(std::span(stream).subspan(7), out);
  EXPECT_EQ(s.got, 4u);
  EXPECT_EQ(r.dataLeft(), 2u);
  s = r.read(std::span(stream).subspan(11), out);
  EXPECT_EQ(s.got, 2u);
  EXPECT_EQ(r.dataLeft(), 0u);
}

TEST(FastFrameReader, RandomStreamsRoundTrip) {
  std::mt19937 rng(5);
  for (int round = 0; round < 50; ++round) {
    bytes stream, want;
    for (int f = 0, n = int(rng() % 20); f < n; ++f) {
      std::uint32_t pick = rng() % 10;
      if (pick < 6) {
        bytes d = pattern(rng() % 3000);
        want.insert(want.end(), d.begin(), d.end());
        auto fr = fastFrame(fastKind::data, d);
        stream.insert(stream.end(), fr.begin(), fr.end());
      } else {
        // keep-alives and unknown kinds, some with payloads
        bytes junk(rng() % 50, 0xaa);
        auto fr = fastFrame(fastKind(pick == 6 ? 2 : 3 + rng() % 200), junk);
        stream.insert(stream.end(), fr.begin(), fr.end());
      }
    }
    auto res = readAll(stream, {1 + rng() % 700, 1 + rng() % 5}, 1 + rng() % 2000);
    ASSERT_EQ(res.data, want) << "round " << round;
  }
}

}  // namespace
}  // namespace kv
