// Where the stream host finds ffmpeg: its own copy in the local
// application-data folder first, then the copy the system part installed,
// the search path, and the places package managers put it.
#pragma once

#include <filesystem>
#include <string>

#include "streamhost/seams.h"

namespace kv {

// What the search looks at, read from the environment by fromEnv.
struct ffmpegPlaces {
  std::string localAppData;  // LOCALAPPDATA
  std::string home;          // the user's home folder
  std::string programFiles;  // ProgramFiles
  std::string path;          // PATH
  // The fixed folder of the system part.
  std::string systemCopy = "C:\\Program Files\\Kelvara\\ffmpeg.exe";
  // Whose files may be run: a found file that anyone else could change (the
  // file or a folder above it, up to the first folder below the root, or
  // up to top where that is set) is passed over.
  std::string userId;
  std::string top;
  static ffmpegPlaces fromEnv();
};

// The executable's file name on this system ("ffmpeg.exe" on Windows).
const char* ffmpegExeName();

// The program's own copy, or empty when neither the local application-data
// folder nor the home folder is known.
std::filesystem::path bundledFFmpeg(const ffmpegPlaces& at);
// The own copy is there (a file, not a folder).
bool ownFFmpegReady(const ffmpegPlaces& at);
// The ffmpeg to run, or empty when none is found. A file in a place that
// other users can write is never taken.
std::string ffmpegPath(const ffmpegPlaces& at);

// The agent's ffmpeg, looked up afresh each time it is asked.
class systemMediaTool final : public mediaTool {
 public:
  std::string ffmpegPath() override;
  bool ownFFmpegReady() override;
};

}  // namespace kv
