// Clipboard pictures from another program or from the Mac: a bitmap as the
// clipboard holds it, or a PNG. The first byte says which. A bitmap read
// as a picture and the same bitmap written straight to PNG must agree, and
// every picture must come back through the other format at its size.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/png.h"
#include "bridge/picture.h"
#include "fuzz/fuzz_common.h"

namespace {

// The bitmap Windows programs get back holds the picture over white, opaque.
void checkDIBOf(const kv::picture& p) {
  std::string dib = kv::imageToDIB(p);
  auto back = kv::dibToImage(dib);
  KV_FUZZ_CHECK(back && back->width == p.width && back->height == p.height);
  for (size_t i = 0; i < p.rgba.size(); i += 4) {
    KV_FUZZ_CHECK(back->rgba[i + 3] == 255);
    if (p.rgba[i + 3] == 255)
      for (int c = 0; c < 3; c++) KV_FUZZ_CHECK(back->rgba[i + c] == p.rgba[i + c]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::fuzz::quiet();
  if (size < 1) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    // A PNG from the Mac, put on the clipboard as a bitmap.
    auto dib = kv::dibFromPNG(body);
    auto pic = kv::decodePNG(body);
    if (!dib) return 0;
    KV_FUZZ_CHECK(pic.has_value());
    auto read = kv::dibToImage(*dib);
    KV_FUZZ_CHECK(read && read->width == pic->width && read->height == pic->height);
    return 0;
  }
  // A bitmap from the clipboard, sent as a PNG.
  auto pic = kv::dibToImage(body);
  auto png = kv::dibToPNG(body);
  KV_FUZZ_CHECK(pic.has_value() == png.has_value());
  if (!pic) return 0;
  KV_FUZZ_CHECK(pic->width >= 1 && pic->height >= 1 && pic->rgba.size() == size_t{pic->width} * pic->height * 4);
  auto decoded = kv::decodePNG(*png);
  KV_FUZZ_CHECK(decoded && decoded->width == pic->width && decoded->height == pic->height);
  KV_FUZZ_CHECK(decoded->rgba == pic->rgba);
  auto viaPicture = kv::encodePNG(*pic);
  KV_FUZZ_CHECK(viaPicture.has_value());
  checkDIBOf(*pic);
  return 0;
}
