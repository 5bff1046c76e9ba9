// The encoders' command lines, each option and value an entry of its own.
#include "streamhost/encoderargs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kv {
namespace {

using args = std::vector<std::string>;

const args head = {"-hide_banner", "-loglevel", "error", "-flags", "low_delay"};
const std::string bsf =
    "h264_metadata=colour_primaries=1:transfer_characteristics=13:matrix_coefficients=6:video_full_range_flag=0";
args tail(int g) {
  return {"-bf",         "0",   "-g",        std::to_string(g),      "-fps_mode",      "passthrough", "-bsf:v",    bsf,
          "-f",          "flv", "-flvflags", "no_duration_filesize", "-flush_packets", "1",           "-muxdelay", "0",
          "-muxpreload", "0",   "pipe:1"};
}
args join(std::initializer_list<args> parts) {
  args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::string dda(int fps) {
  return "ddagrab=output_idx=0:framerate=" + std::to_string(fps) + ":draw_mouse=0:dup_frames=0";
}
const std::string qsvMap = ",hwmap=derive_device=qsv,format=qsv";
std::string keyExpr(const char* every) {
  return std::string("expr:if(isnan(prev_forced_t),1,gte(t,prev_forced_t+") + every + "))";
}

TEST(EncoderArgs, WholeListsForEachKind) {
  struct tcase {
    const char* name;
    args got, want;
  };
  tcase cases[] = {
      {"qsv desktop, 60 fps, 30000 kbit/s", desktopEncoderArgs("qsv", 60, 30000, false),
       join({head,
             {"-filter_complex", dda(60) + qsvMap, "-c:v", "h264_qsv", "-preset", "medium", "-async_depth", "1",
              "-look_ahead", "0", "-b:v", "30000k", "-maxrate", "30000k", "-bufsize", "1500k"},
             tail(60)})},
      {"200 fps is captured and encoded at 120", desktopEncoderArgs("qsv", 200, 30000, false),
       join({head,
             {"-filter_complex", dda(120) + qsvMap, "-c:v", "h264_qsv", "-preset", "medium", "-async_depth", "1",
              "-look_ahead", "0", "-b:v", "30000k", "-maxrate", "30000k", "-bufsize", "750k"},
             tail(120)})},
      {"nvenc desktop at 60000 kbit/s: vbr", desktopEncoderArgs("nvenc", 60, 60000, false),
       join({head,
             {"-filter_complex",
              dda(60),
              "-c:v",
              "h264_nvenc",
              "-preset",
              "p1",
              "-tune",
              "ull",
              "-zerolatency",
              "1",
              "-delay",
              "0",
              "-rc",
              "vbr",
              "-cq",
              "21",
              "-b:v",
              "40000k",
              "-maxrate",
              "60000k",
              "-bufsize",
              "3000k"},
             tail(60)})},
      {"nvenc desktop at 40000 kbit/s: cbr", desktopEncoderArgs("nvenc", 60, 40000, false),
       join({head,
             {"-filter_complex", dda(60),  "-c:v",     "h264_nvenc", "-preset", "p1",  "-tune", "ull",
              "-zerolatency",    "1",      "-delay",   "0",          "-rc",     "cbr", "-b:v",  "40000k",
              "-maxrate",        "40000k", "-bufsize", "2000k"},
             tail(60)})},
      {"qsv app stream, 10 fps, 18000 kbit/s", desktopEncoderArgs("qsv", 10, 18000, true),
       join({head,
             {"-filter_complex",
              dda(10) + qsvMap,
              "-c:v",
              "h264_qsv",
              "-preset",
              "medium",
              "-async_depth",
              "1",
              "-look_ahead",
              "0",
              "-b:v",
              "18000k",
              "-maxrate",
              "18000k",
              "-bufsize",
              "12000k",
              "-forced_idr",
              "1",
              "-force_key_frames",
              keyExpr("0.5")},
             tail(8)})},
      {"nvenc app stream, 10 fps, 18000 kbit/s", desktopEncoderArgs("nvenc", 10, 18000, true),
       join({head,
             {"-filter_complex",
              dda(10),
              "-c:v",
              "h264_nvenc",
              "-preset",
              "p1",
              "-tune",
              "ull",
              "-zerolatency",
              "1",
              "-delay",
              "0",
              "-rc",
              "vbr",
              "-cq",
              "19",
              "-b:v",
              "0",
              "-maxrate",
              "18000k",
              "-bufsize",
              "12000k",
              "-intra-refresh",
              "1"},
             tail(8)})},
      {"x264 window capture, full chroma ignored, 120 fps",
       encoderArgsFor("x264", "gfxcapture=hwnd=5", 20000, 120, true, true, 20000),
       join({head,
             {"-filter_complex",
              "gfxcapture=hwnd=5,hwdownload,format=bgra,scale=in_range=pc:out_range=tv:out_color_matrix=bt601,"
              "format=yuv420p",
              "-c:v",
              "libx264",
              "-preset",
              "ultrafast",
              "-tune",
              "zerolatency",
              "-crf",
              "18",
              "-threads",
              "6",
              "-maxrate",
              "20000k",
              "-bufsize",
              "12000k",
              "-enc_time_base",
              "1:1000",
              "-forced-idr",
              "1",
              "-force_key_frames",
              keyExpr("0.25")},
             tail(30)})},
      {"nvenc-copy window, full chroma", encoderArgsFor("nvenc-copy", "gfxcapture=x", 90000, 60, true, true, 160000),
       join({head,
             {"-filter_complex",
              "gfxcapture=x,hwdownload,format=bgra",
              "-c:v",
              "h264_nvenc",
              "-preset",
              "p1",
              "-tune",
              "ull",
              "-zerolatency",
              "1",
              "-delay",
              "0",
              "-profile:v",
              "high444p",
              "-rgb_mode",
              "yuv444",
              "-rc",
              "vbr",
              "-cq",
              "14",
              "-b:v",
              "0",
              "-maxrate",
              "90000k",
              "-bufsize",
              "12000k",
              "-enc_time_base",
              "1:1000",
              "-intra-refresh",
              "1"},
             tail(30)})},
      {"qsv-ll region", encoderArgsFor("qsv-ll", "ddagrab=x", 8000, 30, false, false, 8000),
       join({head,
             {"-filter_complex",
              "ddagrab=x" + qsvMap,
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
              "8000k",
              "-maxrate",
              "8000k",
              "-bufsize",
              "800k"},
             tail(30)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Where a value picks an option: the quality steps and the key-frame rules.
TEST(EncoderArgs, Thresholds) {
  auto after = [](const args& a, const std::string& opt) {
    auto it = std::find(a.begin(), a.end(), opt);
    return it == a.end() || it + 1 == a.end() ? std::string("(none)") : *(it + 1);
  };
  struct tcase {
    args a;
    const char* opt;
    const char* want;
  };
  tcase cases[] = {
      {desktopEncoderArgs("nvenc", 60, 49999, false), "-rc", "cbr"},
      {desktopEncoderArgs("nvenc", 60, 50000, false), "-cq", "21"},
      {desktopEncoderArgs("nvenc", 60, 69999, false), "-cq", "21"},
      {desktopEncoderArgs("nvenc", 60, 70000, false), "-cq", "20"},
      {desktopEncoderArgs("nvenc", 60, 100000, false), "-cq", "18"},
      {desktopEncoderArgs("nvenc", 60, 150000, false), "-cq", "14"},
      {desktopEncoderArgs("nvenc", 60, 100000, false), "-b:v", "66666k"},
      {encoderArgsFor("nvenc", "f", 9000, 30, true, false, 99999), "-cq", "19"},
      {encoderArgsFor("nvenc", "f", 9000, 30, true, false, 100000), "-cq", "18"},
      {encoderArgsFor("nvenc", "f", 9000, 30, true, false, 149999), "-cq", "18"},
      {encoderArgsFor("nvenc", "f", 9000, 30, true, false, 150000), "-cq", "14"},
      {encoderArgsFor("nvenc", "f", 9000, 30, true, false, 150000), "-g", "15"},
      {encoderArgsFor("qsv", "f", 9000, 59, true, false, 9000), "-g", "29"},
      {encoderArgsFor("qsv", "f", 9000, 59, true, false, 9000), "-force_key_frames",
       "expr:if(isnan(prev_forced_t),1,gte(t,prev_forced_t+0.5))"},
      {encoderArgsFor("qsv", "f", 9000, 60, true, false, 9000), "-g", "15"},
      {encoderArgsFor("qsv", "f", 9000, 12, true, false, 9000), "-g", "8"},
      {encoderArgsFor("qsv", "f", 100, 60, false, false, 100), "-bufsize", "256k"},
      {encoderArgsFor("qsv", "f", 300000, 30, true, false, 300000), "-bufsize", "30000k"},
      {encoderArgsFor("qsv", "ddagrab=x", 9000, 30, false, false, 9000), "-enc_time_base", "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.opt) + " of " + ::testing::PrintToString(c.a));
    EXPECT_EQ(after(c.a, c.opt), c.want);
  }
}

}  // namespace
}  // namespace kv
