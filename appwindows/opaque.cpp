#include "appwindows/opaque.h"

#include <cstring>

#include "base/process.h"

namespace kv {

namespace {

uint32_t le32(const std::string& b, std::size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;  // both targets are little-endian
}
uint16_t le16(const std::string& b, std::size_t at) {
  uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

constexpr std::size_t headerSize = 54;

}  // namespace

std::optional<opaqueBox> readOpaqueBmp(const byteSource& src) {
  std::string buf;
  if (!src(buf, headerSize) || buf.size() < headerSize) return std::nullopt;
  if (buf[0] != 'B' || buf[1] != 'M' || le16(buf, 28) != 32) return std::nullopt;
  const int64_t width = static_cast<int32_t>(le32(buf, 18));
  const int64_t rawHeight = static_cast<int32_t>(le32(buf, 22));
  const int64_t height = rawHeight < 0 ? -rawHeight : rawHeight;
  if (width < 8 || width > 8192 || height < 8 || height > 8192) return std::nullopt;
  const uint64_t offset = le32(buf, 10), fileSize = le32(buf, 2);
  const uint64_t need = offset + 4 * uint64_t(width) * uint64_t(height);
  if (offset < headerSize || fileSize < need) return std::nullopt;
  // Only the pixels are read, whatever size the header claims for the file.
  if (buf.size() < need && !src(buf, need - buf.size())) return std::nullopt;
  if (buf.size() < need) return std::nullopt;

  const bool bottomUp = rawHeight > 0;
  auto alpha = [&](int64_t rowFromTop, int64_t col) {
    int64_t row = bottomUp ? height - 1 - rowFromTop : rowFromTop;
    return static_cast<uint8_t>(buf[offset + (row * width + col) * 4 + 3]);
  };
  int64_t first = -1, last = -1, top = -1, bottom = -1;
  for (int64_t x = 0, y = height / 2; x < width; ++x) {
    if (alpha(y, x) == 255) {
      if (first < 0) first = x;
      last = x;
    }
  }
  for (int64_t y = 0, x = width / 2; y < height; ++y) {
    if (alpha(y, x) == 255) {
      if (top < 0) top = y;
      bottom = y;
    }
  }
  if (first < 0 || top < 0) return std::nullopt;
  opaqueBox box;
  box.w = static_cast<int32_t>(width);
  box.h = static_cast<int32_t>(height);
  int64_t l = first, r = width - 1 - last, t = top, b = height - 1 - bottom;
  // A mostly transparent picture is not a box with margins.
  if (l + r < width / 3 && t + b < height / 3) {
    box.l = static_cast<int32_t>(l);
    box.r = static_cast<int32_t>(r);
    box.t = static_cast<int32_t>(t);
    box.b = static_cast<int32_t>(b);
  }
  return box;
}

std::vector<std::string> opaqueGrabArgs(hwnd_t w) {
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-init_hw_device",
          "d3d11va=dx:0",
          "-filter_hw_device",
          "dx",
          "-f",
          "lavfi",
          "-i",
          "gfxcapture=hwnd=" + std::to_string(w) + ":capture_cursor=0:capture_border=0",
          "-frames:v",
          "1",
          "-vf",
          "hwdownload,format=bgra",
          "-c:v",
          "bmp",
          "-f",
          "image2pipe",
          "-flush_packets",
          "1",
          "pipe:1"};
}

std::optional<opaqueBox> measureOpaque(const std::string& ffmpeg, hwnd_t w, std::chrono::milliseconds limit) {
  if (ffmpeg.empty()) return std::nullopt;
  processSpec spec;
  spec.exe = ffmpeg;
  spec.args = opaqueGrabArgs(w);
  spec.hidden = true;
  auto p = startProcess(spec);
  if (!p) return std::nullopt;
  // The limit counts from the start: a grab that hangs is killed then.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto box =
      readOpaqueBmp([&](std::string& buf, std::size_t n) { return p->readStdout(buf, buf.size() + n, deadline); });
  p->kill();
  p->wait(std::chrono::seconds(5));
  return box;
}

std::optional<opaqueMargins> opaqueCache::opaqueInset(hwnd_t w, int32_t width, int32_t height) {
  std::lock_guard lk(mu_);
  if (auto it = boxes_.find(w); it != boxes_.end() && it->second.w == width && it->second.h == height) {
    const opaqueBox& b = it->second;
    if (b.done && (b.l || b.t || b.r || b.b)) return opaqueMargins{b.l, b.t, b.r, b.b};
    return std::nullopt;
  }
  if (measuring_) return std::nullopt;
  measuring_ = true;
  if (boxes_.size() > 256) boxes_.clear();
  boxes_[w] = opaqueBox{width, height, 0, 0, 0, 0, false};
  tasks_.spawn([this, w, width, height] {
    auto box = measure_(w);
    std::lock_guard lk(mu_);
    measuring_ = false;
    if (box && box->w == width && box->h == height) {
      box->done = true;
      boxes_[w] = *box;
    }
  });
  return std::nullopt;
}

bool opaqueCache::measuring() {
  std::lock_guard lk(mu_);
  return measuring_;
}

std::size_t opaqueCache::size() {
  std::lock_guard lk(mu_);
  return boxes_.size();
}

}  // namespace kv
