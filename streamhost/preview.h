// JPEG previews of small windows of an app stream (the "J" message): the
// window's region of the screen when nothing covers it, else its own
// picture cut to its visible frame.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "streamhost/windowsystem.h"

namespace kv {

// A window as the window list describes it: its handle and visible frame
// as left, top, width and height.
struct previewWindow {
  uint64_t ID = 0;
  int32_t X = 0, Y = 0, W = 0, H = 0;
};

bool previewSizeOK(int32_t w, int32_t h);
// Every sample of a 24 × 24 grid is black.
bool blankPicture(const rgbaPicture& p);
// The JPEG quality of a preview of that many pixels.
int previewQuality(int64_t pixels);
// Baseline JPEG of the picture at quality (1 to 100).
result<std::string> encodeJPEG(const rgbaPicture& p, int quality);
// The "J" payload: the handle as a big-endian u64, then the JPEG; empty
// when there is no picture to show.
std::string dialogPreview(windowSystem& ws, const previewWindow& w);

}  // namespace kv
