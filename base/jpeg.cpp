#include "base/jpeg.h"

#include <turbojpeg.h>

namespace kv {

namespace {

// One decompressor per thread: a decoder task keeps its own for its life.
struct decompressor {
  tjhandle h = tjInitDecompress();
  ~decompressor() {
    if (h) tjDestroy(h);
  }
};

}  // namespace

result<bgraPicture> decodeJPEGToBGRA(std::string_view jpeg, int maxSide) {
  thread_local decompressor d;
  if (!d.h) return fail("jpeg: can’t start the decoder");
  auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
  int w = 0, h = 0, sub = 0, space = 0;
  if (jpeg.empty() || jpeg.size() > 0xffffffffu ||
      tjDecompressHeader3(d.h, src, static_cast<unsigned long>(jpeg.size()), &w, &h, &sub, &space) != 0)
    return fail("bad frame");
  if (w < 1 || h < 1 || w > maxSide || h > maxSide) return fail("bad frame");
  bgraPicture p;
  p.w = w;
  p.h = h;
  p.stride = 4 * w;
  p.pixels.resize(size_t(p.stride) * size_t(h));
  if (tjDecompress2(d.h, src, static_cast<unsigned long>(jpeg.size()), p.pixels.data(), w, p.stride, h, TJPF_BGRA, 0) !=
      0) {
    // A warning (a truncated or slightly damaged stream) still leaves a picture.
    if (tjGetErrorCode(d.h) != TJERR_WARNING) return fail(tjGetErrorStr2(d.h));
  }
  return p;
}

}  // namespace kv
