#include "appwindows/opaque.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/tasks.h"
#include "tests/appwindows/bmp_fixture.h"

namespace kv {
namespace {

// Reads from a byte string, counting what was asked for.
struct stringSource {
  std::string data;
  std::size_t pos = 0, asked = 0;
  byteSource fn() {
    return [this](std::string& buf, std::size_t n) {
      asked += n;
      std::size_t take = std::min(n, data.size() - pos);
      buf.append(data, pos, take);
      pos += take;
      return take == n;
    };
  }
};

std::optional<opaqueBox> read(std::string bytes) {
  stringSource s{std::move(bytes)};
  return readOpaqueBmp(s.fn());
}

TEST(OpaqueBmp, FindsTheOpaqueBox) {
  for (bool bottomUp : {true, false}) {
    auto box = read(makeBmp(100, 60, bottomUp, 10, 4, 6, 12));
    ASSERT_TRUE(box) << bottomUp;
    EXPECT_EQ(std::tie(box->w, box->h), std::make_tuple(100, 60));
    EXPECT_EQ(std::tie(box->l, box->t, box->r, box->b), std::make_tuple(10, 4, 6, 12)) << bottomUp;
    EXPECT_FALSE(box->done);
  }
  // Fully opaque: a box without margins.
  auto whole = read(makeBmp(16, 16, true, 0, 0, 0, 0));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->l + whole->t + whole->r + whole->b, 0);
  // Margins of a third of a side or more: mostly transparent, no margins.
  auto thin = read(makeBmp(90, 90, true, 20, 0, 10, 0));
  ASSERT_TRUE(thin);
  EXPECT_EQ(std::tie(thin->l, thin->r), std::make_tuple(0, 0));
  auto nearly = read(makeBmp(90, 90, true, 20, 0, 9, 0));
  ASSERT_TRUE(nearly);
  EXPECT_EQ(std::tie(nearly->l, nearly->r), std::make_tuple(20, 9));
}

TEST(OpaqueBmp, RefusesWhatIsNotAGoodPicture) {
  auto good = makeBmp(32, 32, true, 2, 2, 2, 2);
  auto with = [&](std::size_t at, uint32_t v, int bytes = 4) {
    std::string b = good;
    std::memcpy(b.data() + at, &v, bytes);
    return b;
  };
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated header", good.substr(0, 40)},
      {"truncated pixels", good.substr(0, good.size() - 1)},
      {"not BM", "XY" + good.substr(2)},
      {"24 bits", with(28, 24, 2)},
      {"width 7", with(18, 7)},
      {"width 8193", with(18, 8193)},
      {"height 0", with(22, 0)},
      {"height minimum int", with(22, 0x80000000u)},
      {"offset inside the header", with(10, 53)},
      {"file size short of the pixels", with(2, 54 + 4 * 32 * 32 - 1)},
      {"no opaque pixel", makeBmp(32, 32, true, 32, 32, 0, 0)},
  };
  for (auto& c : cases) EXPECT_FALSE(read(c.bytes)) << c.name;
  EXPECT_TRUE(read(good));
}

TEST(OpaqueBmp, ReadsOnlyWhatTheSizesNeed) {
  // A header claiming a 4 GiB file: only the pixels are asked for.
  std::string b = makeBmp(8192, 8, true, 0, 0, 0, 0);
  uint32_t huge = 0xffffffffu;
  std::memcpy(b.data() + 2, &huge, 4);
  b += std::string(1 << 20, '\0');  // more the source could give
  stringSource s{b};
  auto box = readOpaqueBmp(s.fn());
  ASSERT_TRUE(box);
  EXPECT_EQ(s.asked, 54u + 4u * 8192u * 8u);
  // The largest picture allowed is read; sizes past it are not even asked for.
  std::string big = makeBmp(8, 8, true, 0, 0, 0, 0);
  uint32_t side = 8192 * 2;
  std::memcpy(big.data() + 18, &side, 4);
  stringSource t{big};
  EXPECT_FALSE(readOpaqueBmp(t.fn()));
  EXPECT_EQ(t.asked, 54u);
}

TEST(OpaqueBmp, TheGrabArguments) {
  auto args = opaqueGrabArgs(123456);
  ASSERT_EQ(args.size(), 22u);
  EXPECT_EQ(args[10], "gfxcapture=hwnd=123456:capture_cursor=0:capture_border=0");
  EXPECT_EQ(args.front(), "-hide_banner");
  EXPECT_EQ(args.back(), "pipe:1");
  EXPECT_FALSE(measureOpaque("", 1));
}

// A measurer the test lets finish.
struct heldMeasurer {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, release = 0;
  std::optional<opaqueBox> answer;
  opaqueCache::measurer fn() {
    return [this](hwnd_t) {
      std::unique_lock lk(mu);
      int me = ++started;
      cv.notify_all();
      cv.wait(lk, [&] { return release >= me; });
      return answer;
    };
  }
  void waitStarted(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return started >= n; });
  }
  void letGo() {
    std::lock_guard lk(mu);
    ++release;
    cv.notify_all();
  }
};

TEST(OpaqueCache, OneMeasurementAtATimeCachedPerSize) {
  heldMeasurer m;
  m.answer = opaqueBox{200, 100, 4, 5, 6, 7, false};
  opaqueCache cache(m.fn());
  EXPECT_FALSE(cache.opaqueInset(1, 200, 100));
  m.waitStarted(1);
  // Another window while one measures: nothing starts.
  EXPECT_FALSE(cache.opaqueInset(2, 50, 50));
  EXPECT_FALSE(cache.opaqueInset(1, 200, 100));
  EXPECT_TRUE(cache.measuring());
  m.letGo();
  cache.waitIdle();
  EXPECT_EQ(cache.opaqueInset(1, 200, 100), (opaqueMargins{4, 5, 6, 7}));
  EXPECT_EQ(m.started, 1);

  // A failed measurement is not tried again until the size changes.
  m.answer = std::nullopt;
  EXPECT_FALSE(cache.opaqueInset(2, 50, 50));
  m.letGo();
  cache.waitIdle();
  EXPECT_FALSE(cache.opaqueInset(2, 50, 50));
  EXPECT_EQ(m.started, 2);
  // A measurement of another size than asked for is not kept.
  m.answer = opaqueBox{61, 60, 1, 1, 1, 1, false};
  EXPECT_FALSE(cache.opaqueInset(2, 60, 60));
  m.letGo();
  cache.waitIdle();
  EXPECT_FALSE(cache.opaqueInset(2, 60, 60));
  EXPECT_EQ(m.started, 3);
}

TEST(OpaqueCache, StartsOverPast256Boxes) {
  opaqueCache cache([](hwnd_t) { return std::optional<opaqueBox>(); });
  for (hwnd_t w = 1; w <= 257; ++w) {
    cache.opaqueInset(w, 10, 10);
    cache.waitIdle();
  }
  EXPECT_EQ(cache.size(), 257u);
  cache.opaqueInset(999, 10, 10);
  cache.waitIdle();
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace kv
