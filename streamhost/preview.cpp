#include "streamhost/preview.h"

#include <turbojpeg.h>

#include "base/log.h"
#include "base/logonce.h"
#include "streamhost/windowrules.h"

namespace kv {

bool previewSizeOK(int32_t w, int32_t h) {
  return w >= 32 && w <= 3840 && h >= 24 && h <= 2160 && int64_t(w) * h <= 4200000;
}

bool blankPicture(const rgbaPicture& p) {
  if (p.width <= 0 || p.height <= 0) return true;
  for (int i = 0; i < 24; i++) {
    for (int j = 0; j < 24; j++) {
      size_t row = size_t(p.height - 1) * i / 23, col = size_t(p.width - 1) * j / 23;
      const uint8_t* px = &p.rgba[(row * size_t(p.width) + col) * 4];
      if (px[0] != 0 || px[1] != 0 || px[2] != 0) return false;
    }
  }
  return true;
}

int previewQuality(int64_t pixels) { return pixels < 800001 ? 92 : 82; }

result<std::string> encodeJPEG(const rgbaPicture& p, int quality) {
  if (p.width <= 0 || p.height <= 0 || p.rgba.size() < size_t(p.width) * size_t(p.height) * 4)
    return fail("no picture to encode");
  // One compressor per thread: setting one up costs more than a small preview.
  struct compressor {
    tjhandle h = tjInitCompress();
    ~compressor() {
      if (h) tjDestroy(h);
    }
  };
  thread_local compressor c;
  tjhandle tj = c.h;
  if (!tj) return fail("jpeg: can’t start the encoder");
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc =
      tjCompress2(tj, p.rgba.data(), p.width, 0, p.height, TJPF_RGBA, &out, &size, TJSAMP_420, quality, TJFLAG_FASTDCT);
  std::string jpeg;
  std::string err;
  if (rc == 0 && out)
    jpeg.assign(reinterpret_cast<const char*>(out), size);
  else
    err = tjGetErrorStr2(tj);
  if (out) tjFree(out);
  if (rc != 0) return fail("jpeg: " + err);
  return jpeg;
}

namespace {

// Previews are asked for again and again and a failing step fails each
// time: each cause (step and code) is logged once.
void noteGrabFailure(const Error& e) {
  static onceLog grabs({}, 64);
  grabs.note("preview: no picture", {}, e);
}

rgbaPicture cut(const rgbaPicture& p, int32_t x, int32_t y, int32_t w, int32_t h) {
  rgbaPicture c;
  c.width = w;
  c.height = h;
  c.rgba.resize(size_t(w) * size_t(h) * 4);
  for (int32_t r = 0; r < h; r++) {
    const uint8_t* from = &p.rgba[((size_t(y) + r) * size_t(p.width) + size_t(x)) * 4];
    std::copy(from, from + size_t(w) * 4, &c.rgba[size_t(r) * size_t(w) * 4]);
  }
  return c;
}

}  // namespace

std::string dialogPreview(windowSystem& ws, const previewWindow& w) {
  if (!previewSizeOK(w.W, w.H)) return "";
  const captureRect want{w.X, w.Y, w.X + w.W, w.Y + w.H};
  auto frame = visibleFrame(ws, w.ID);
  if (!frame || *frame != want) return "";

  std::optional<rgbaPicture> pic;
  if (canCaptureDesktopRegion(ws, w.ID, want)) {
    auto region = ws.grab(0, want.left, want.top, w.W, w.H);
    if (!region) noteGrabFailure(region.error());
    // Something may have come in front while the pixels were read.
    if (region && canCaptureDesktopRegion(ws, w.ID, want)) pic = std::move(*region);
  }
  if (!pic) {
    auto r = ws.windowRect(w.ID);
    if (!r || !previewSizeOK(r->width(), r->height())) return "";
    if (want.left < r->left || want.top < r->top || want.right > r->right || want.bottom > r->bottom) return "";
    auto whole = ws.grab(w.ID, r->left, r->top, r->width(), r->height());
    // A window that went away meanwhile is no failure to report.
    if (!whole && ws.exists(w.ID)) noteGrabFailure(whole.error());
    if (!whole || whole->width != r->width() || whole->height != r->height()) return "";
    auto c = cut(*whole, want.left - r->left, want.top - r->top, w.W, w.H);
    if (blankPicture(c)) return "";
    pic = std::move(c);
  }
  auto jpeg = encodeJPEG(*pic, previewQuality(int64_t(w.W) * w.H));
  if (!jpeg) return "";
  std::string out(8, '\0');
  for (int i = 0; i < 8; i++) out[size_t(i)] = static_cast<char>(w.ID >> (56 - 8 * i));
  return out + *jpeg;
}

}  // namespace kv
