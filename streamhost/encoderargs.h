// The ffmpeg command lines of every encoder kind: whole-desktop capture and
// the encoder part that the single-window encoders and the system part's
// video reuse. Only checked integers and our own texts go into them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv {

// The fastest frame rate any encoder is asked for.
inline constexpr int maxEncoderFPS = 120;

// Whole-desktop capture of the first display output at fps (capped at 120),
// then encoderArgsFor with full chroma off and kbps as the budget.
std::vector<std::string> desktopEncoderArgs(std::string_view kind, int fps, int kbps, bool windowMode);

// One encoder: kind ("x264", "nvenc", "nvenc-copy", "qsv-ll", anything else
// as "qsv"), the capture filter, kbps, fps (not 0), window mode, full chroma
// and the budget that picks nvenc's quality in window mode.
std::vector<std::string> encoderArgsFor(std::string_view kind, std::string_view filter, int kbps, int fps,
                                        bool windowMode, bool fullChroma, int budget);

// Capture of an X display at fps (capped at 120) with x11grab, then the
// "x264" encoder part on its software frames: the desktop source of the
// Linux build, which has no Desktop Duplication and no hardware encoder.
std::vector<std::string> x11DesktopArgs(std::string_view display, int fps, int kbps, bool windowMode);

// One region of an X display (its size rounded down to even) with x11grab,
// then the "x264" encoder part in window mode: the Linux build's window
// source, capturing the window's place on the screen.
std::vector<std::string> x11WindowArgs(std::string_view display, int x, int y, int width, int height, int fps, int kbps,
                                       int budget);

}  // namespace kv
