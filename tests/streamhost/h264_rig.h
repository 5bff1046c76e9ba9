// "H" and "V" payloads turned back into an H.264 elementary stream, and
// ffprobe's reading of it: what the Mac's decoder would see.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "streamhost/framing.h"

namespace kv::test {

// Annex B start code + one NAL unit.
inline void annexB(std::string& out, std::string_view nalUnit) {
  out.append("\x00\x00\x00\x01", 4);
  out.append(nalUnit);
}

// The parameter sets of an avcC record (an "H" payload), as Annex B.
inline std::string parameterSets(const std::string& config) {
  std::string out;
  if (config.size() < 7) return out;
  size_t at = 5;
  auto set = [&] {
    uint16_t n = getBE16(config, at);
    annexB(out, std::string_view(config).substr(at + 2, n));
    at += 2 + n;
  };
  for (int i = 0, n = uint8_t(config[at++]) & 0x1F; i < n; i++) set();
  for (int i = 0, n = uint8_t(config[at++]); i < n; i++) set();
  return out;
}

// The NAL units of a "V" message (type and length included), as Annex B;
// false when the length prefixes do not cover it exactly.
inline bool pictureNALs(const std::string& v, std::string& out) {
  size_t p = 10;
  while (p + 4 <= v.size()) {
    uint32_t n = getBE32(v, p);
    if (p + 4 + n > v.size()) return false;
    annexB(out, std::string_view(v).substr(p + 4, n));
    p += 4 + n;
  }
  return p == v.size();
}

// ffprobe's "width,height,frames" of an Annex B stream.
inline std::string probeH264(const std::string& h264) {
  auto dir = std::filesystem::temp_directory_path() / ("kv-h264-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "out.h264";
  std::ofstream(file, std::ios::binary).write(h264.data(), std::streamsize(h264.size()));
  processSpec probe;
  probe.exe = "/usr/bin/ffprobe";
  probe.args = {"-v",
                "error",
                "-count_frames",
                "-select_streams",
                "v:0",
                "-show_entries",
                "stream=width,height,nb_read_frames",
                "-of",
                "csv=p=0",
                file.string()};
  auto out = runProcess(probe, std::chrono::seconds(60));
  std::filesystem::remove_all(dir);
  if (!out) return "ffprobe: " + out.error().msg;
  if (out->exitCode != 0) return "ffprobe failed: " + out->err;
  return out->out;
}

}  // namespace kv::test
