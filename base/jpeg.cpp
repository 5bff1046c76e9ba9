#include "base/jpeg.h"

#include <turbojpeg.h>

namespace kv {

namespace {

// One decompressor per picture, owned by the call. Not a thread_local one:
// in the Windows build a second decoding thread beside ended ones then ran
// TurboJPEG on a handle in memory that was no longer its own (its error
// jump buffer misaligned, a fault inside setjmp); per call it never did.
struct decompressor {
  tjhandle h = tjInitDecompress();
  decompressor() = default;
  decompressor(const decompressor&) = delete;
  decompressor& operator=(const decompressor&) = delete;
  ~decompressor() {
    if (h) tjDestroy(h);
  }
};

}  // namespace

result<bgraPicture> decodeJPEGToBGRA(std::string_view jpeg, int maxSide) {
  decompressor d;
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
