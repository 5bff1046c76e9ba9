#include "streamhost/encoderargs.h"

#include <algorithm>

namespace kv {

namespace {

std::string k(long long v) { return std::to_string(v) + "k"; }

bool isNvenc(std::string_view kind) { return kind == "nvenc" || kind == "nvenc-copy"; }

std::vector<std::string> buildArgs(std::string_view kind, std::vector<std::string> input, std::string_view filter,
                                   int kbps, int fps, bool windowMode, bool fullChroma, int budget);

}  // namespace

std::vector<std::string> desktopEncoderArgs(std::string_view kind, int fps, int kbps, bool windowMode) {
  fps = std::min(fps, maxEncoderFPS);
  std::string filter = "ddagrab=output_idx=0:framerate=" + std::to_string(fps) + ":draw_mouse=0:dup_frames=0";
  return encoderArgsFor(kind, filter, kbps, fps, windowMode, false, kbps);
}

std::vector<std::string> encoderArgsFor(std::string_view kind, std::string_view filter, int kbps, int fps,
                                        bool windowMode, bool fullChroma, int budget) {
  return buildArgs(kind, {}, filter, kbps, fps, windowMode, fullChroma, budget);
}

std::vector<std::string> x11DesktopArgs(std::string_view display, int fps, int kbps, bool windowMode) {
  fps = std::min(fps, maxEncoderFPS);
  std::vector<std::string> input = {"-f",          "x11grab", "-framerate", std::to_string(fps),
                                    "-draw_mouse", "0",       "-i",         std::string(display)};
  return buildArgs("x264", std::move(input), "[0:v]format=bgra", kbps, fps, windowMode, false, kbps);
}

std::vector<std::string> x11WindowArgs(std::string_view display, int x, int y, int width, int height, int fps, int kbps,
                                       int budget) {
  fps = std::min(fps, maxEncoderFPS);
  std::vector<std::string> input = {
      "-f",          "x11grab",
      "-framerate",  std::to_string(fps),
      "-video_size", std::to_string(width & ~1) + "x" + std::to_string(height & ~1),
      "-draw_mouse", "0",
      "-i",          std::string(display) + "+" + std::to_string(x) + "," + std::to_string(y)};
  return buildArgs("x264", std::move(input), "[0:v]format=bgra", kbps, fps, true, false, budget);
}

namespace {

// input: the capture's own input options; none when the filter is the
// capture (a source filter that gives hardware frames).
std::vector<std::string> buildArgs(std::string_view kind, std::vector<std::string> input, std::string_view filter,
                                   int kbps, int fps, bool windowMode, bool fullChroma, int budget) {
  const long long K = kbps, F = fps > 0 ? fps : 1;
  const std::string rate = k(K);
  const long long e = K * 3 / F;
  const std::string bufsize = k(std::max(e, windowMode ? 12000LL : 256LL));
  const std::string f(filter);
  const bool hardwareFrames = input.empty();
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error"};
  a.insert(a.end(), input.begin(), input.end());
  // The X capture's list adds to the encoder's flags: a bare "low_delay"
  // replaces them, global header included, and libx264 then gives the FLV
  // an empty configuration and start-code pictures.
  a.insert(a.end(), {"-flags", hardwareFrames ? "low_delay" : "+low_delay"});
  auto add = [&](std::initializer_list<std::string> more) { a.insert(a.end(), more); };

  if (kind == "x264") {
    add({"-filter_complex",
         f + (hardwareFrames ? ",hwdownload,format=bgra," : ",") +
             "scale=in_range=pc:out_range=tv:out_color_matrix=bt601,format=yuv420p",
         "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-crf", "18", "-threads", "6", "-maxrate",
         rate, "-bufsize", bufsize});
  } else if (isNvenc(kind)) {
    add({"-filter_complex", kind == "nvenc-copy" ? f + ",hwdownload,format=bgra" : f, "-c:v", "h264_nvenc", "-preset",
         "p1", "-tune", "ull", "-zerolatency", "1", "-delay", "0"});
    if (fullChroma) add({"-profile:v", "high444p", "-rgb_mode", "yuv444"});
    if (windowMode) {
      std::string q = budget < 100000 ? "19" : budget < 150000 ? "18" : "14";
      add({"-rc", "vbr", "-cq", q, "-b:v", "0", "-maxrate", rate, "-bufsize", bufsize});
    } else if (K < 50000) {
      add({"-rc", "cbr", "-b:v", rate, "-maxrate", rate, "-bufsize", bufsize});
    } else {
      std::string q = K < 70000 ? "21" : K < 100000 ? "20" : K < 150000 ? "18" : "14";
      add({"-rc", "vbr", "-cq", q, "-b:v", k(K * 2 / 3), "-maxrate", rate, "-bufsize", bufsize});
    }
  } else if (kind == "qsv-ll") {
    add({"-filter_complex",
         f + ",hwmap=derive_device=qsv,format=qsv",
         "-c:v",
         "h264_qsv",
         "-preset",
         "veryfast",
         "-low_power",
         "1",
         "-scenario",
         "displayremoting",
         "-async_depth",
         "1",
         "-look_ahead",
         "0",
         "-b:v",
         rate,
         "-maxrate",
         rate,
         "-bufsize",
         bufsize});
  } else {
    add({"-filter_complex", f + ",hwmap=derive_device=qsv,format=qsv", "-c:v", "h264_qsv", "-preset", "medium",
         "-async_depth", "1", "-look_ahead", "0", "-b:v", rate, "-maxrate", rate, "-bufsize", bufsize});
  }

  if (filter.starts_with("gfxcapture=")) add({"-enc_time_base", "1:1000"});

  long long G = F;
  if (windowMode) {
    const long long h = std::max(F / 2, 8LL);
    if (isNvenc(kind)) {
      add({"-intra-refresh", "1"});
      G = h;
    } else {
      bool qsv = kind == "qsv" || kind == "qsv-ll";
      add({qsv ? "-forced_idr" : "-forced-idr", "1", "-force_key_frames",
           std::string("expr:if(isnan(prev_forced_t),1,gte(t,prev_forced_t+") + (F < 60 ? "0.5" : "0.25") + "))"});
      G = F >= 60 ? F / 4 : h;
    }
  }
  add({"-bf", "0", "-g", std::to_string(G), "-fps_mode", "passthrough", "-bsf:v",
       "h264_metadata=colour_primaries=1:transfer_characteristics=13:matrix_coefficients=6:video_full_range_flag=0",
       "-f", "flv", "-flvflags", "no_duration_filesize", "-flush_packets", "1", "-muxdelay", "0", "-muxpreload", "0",
       "pipe:1"});
  return a;
}

}  // namespace
}  // namespace kv
