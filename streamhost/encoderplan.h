// Which H.264 encoders a single window is tried with, in which order, on
// which graphics adapter, and the ffmpeg arguments of one of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tasks.h"

namespace kv {

// One encoder kind to try, with the adapter its capture is pinned to (-1: none).
struct encoderChoice {
  std::string Kind;
  int Adapter = -1;
  bool operator==(const encoderChoice&) const = default;
};

struct gpuAdapter {
  int Index = 0;
  uint32_t Vendor = 0;
  std::vector<uint64_t> Monitors;
};

inline constexpr uint32_t vendorNVIDIA = 0x10DE, vendorIntel = 0x8086;

// The system's adapters (DXGI); empty where there is none.
std::vector<gpuAdapter> enumGPUAdapters();

// The adapter list, enumerated again at most every 3 s; concurrent callers
// share one enumeration.
class gpuAdapterCache {
 public:
  explicit gpuAdapterCache(std::function<std::vector<gpuAdapter>()> enumerate, Clock& clock);
  std::vector<gpuAdapter> gpuAdapters();

 private:
  std::function<std::vector<gpuAdapter>()> enumerate_;
  Clock& clock_;
  std::mutex mu_;
  std::vector<gpuAdapter> list_;
  steadyTime at_{};
  bool have_ = false;
};

std::vector<encoderChoice> planWindowEncoders(const std::vector<gpuAdapter>& adapters, uint64_t monitor, bool game,
                                              bool dialog);
// The last good choice first, when the window is no dialog and memory is short.
std::vector<encoderChoice> preferEncoder(std::vector<encoderChoice> plan, const std::optional<encoderChoice>& lastGood,
                                         bool dialog, int64_t commitFreeMB);
bool hardwareEncoder(const encoderChoice& c);
// The next hardware encoder after position i, going round; -1 when none.
int nextHardwareEncoder(const std::vector<encoderChoice>& list, int i);
// The position in order of plan's first hardware encoder; -1 when none.
int preferredHardwareIndex(const std::vector<encoderChoice>& order, const std::vector<encoderChoice>& plan);

// encoderArgsFor in window mode with the encoder's budget, then x264's thread
// count and the capture pinned to the adapter.
std::vector<std::string> windowEncoderArgs(std::string_view kind, int adapter, std::string_view filter, int budget,
                                           int rate, bool fullChroma, int kbps, int threads);
void softwareThreads(std::vector<std::string>& args, int threads);
void pinCapture(std::vector<std::string>& args, int adapter);
// With a link budget: the rate buffer is half the encoder's budget, at least 200 k.
void linkBufsize(std::vector<std::string>& args, int budget);

}  // namespace kv
