// The Mac's pointer shapes and app icons, PNGs as the Mac sends them. The
// first bytes are the hot spot and the icon's side; the rest is the PNG.
// What is taken keeps its sides within bounds, its hot spot inside and its
// pixels the size the sides give; an icon is always the side asked for.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_common.h"
#include "macviewer/surface.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::fuzz::quiet();
  if (size < 3) return 0;
  const int32_t hx = static_cast<int8_t>(data[0]) * 2, hy = static_cast<int8_t>(data[1]) * 2;
  const int32_t side = 1 + data[2] % 128;
  std::string_view png(reinterpret_cast<const char*>(data) + 3, size - 3);

  auto header = kv::pngHeaderSize(png);
  if (auto c = kv::cursorImage(png, hx, hy)) {
    KV_FUZZ_CHECK(header && header->first == uint32_t(c->w) && header->second == uint32_t(c->h));
    KV_FUZZ_CHECK(c->w >= 1 && c->w <= 128 && c->h >= 1 && c->h <= 128);
    KV_FUZZ_CHECK(c->hx >= 0 && c->hx < c->w && c->hy >= 0 && c->hy < c->h);
    KV_FUZZ_CHECK(c->bgra.size() == size_t(c->w) * size_t(c->h) * 4);
  }
  if (auto i = kv::iconImage(png, side)) {
    KV_FUZZ_CHECK(header && header->first >= 1 && header->first <= 1024 && header->second >= 1 &&
                  header->second <= 1024);
    KV_FUZZ_CHECK(i->w == side && i->h == side && i->bgra.size() == size_t(side) * size_t(side) * 4);
  }
  return 0;
}
