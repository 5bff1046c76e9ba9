// Fetching the program's own ffmpeg: the signed release's
// "windows-amd64-ffmpeg" package from the account service, checked against
// the release's SHA-256 while it is written, and its ffmpeg.exe moved into
// place only once it is whole. Nothing else found in a package is run.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/tasks.h"
#include "core/release.h"
#include "streamhost/mediatools.h"

namespace kv {

inline constexpr const char* ffmpegArtifact = "windows-amd64-ffmpeg";

namespace mediaFetchTexts {
inline constexpr const char* noLocalAppData = "no LOCALAPPDATA";
inline constexpr const char* notInRelease = "no ffmpeg in the release";
inline constexpr const char* integrity = "ffmpeg download failed its integrity check";
inline constexpr const char* missing = "ffmpeg.exe missing from the package";
inline constexpr const char* tooLarge = "ffmpeg.exe in the package is too large";
}  // namespace mediaFetchTexts

// What a fetch needs. agent/ hands in serverRelease; tests their own.
struct mediaFetch {
  ffmpegPlaces at = ffmpegPlaces::fromEnv();
  std::function<result<updateRelease>()> release;  // none: "no release"
  std::string base;                                // the account service; accountAPI() when empty
  uint64_t maxPackage = 1ull << 30;                // more of the download is not read
  uint64_t maxExecutable = 1ull << 30;             // the most ffmpeg.exe may unpack to
};

// The fetches of one process's own copy; agent/ makes the one every fetch
// of the process goes through.
class mediaFetcher {
 public:
  // Downloads and installs the own copy whether or not one is there. Calls
  // take turns: a second caller waits for the first and then downloads again.
  result<void> fetchFFmpeg(const mediaFetch& f);

  // Until the own copy is there: a fetch, then 30 s, 60 s, ... up to 30
  // minutes between failed ones. Returns at once when TESMORA_HOME is set,
  // and when stop is asked for.
  void ensureMediaTools(const mediaFetch& f, std::stop_token stop, Clock& clock);

 private:
  std::mutex mu_;
};

}  // namespace kv
