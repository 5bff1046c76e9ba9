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
  // The fixed folders of the system part and of a hand install.
  std::string systemCopy = "C:\\Program Files\\Kelvara\\ffmpeg.exe";
  std::string handCopy = "C:\\ffmpeg\\bin\\ffmpeg.exe";
  static ffmpegPlaces fromEnv();
};

// The executable's file name on this system ("ffmpeg.exe" on Windows).
const char* ffmpegExeName();

// The program's own copy, or empty when neither the local application-data
// folder nor the home folder is known.
std::filesystem::path bundledFFmpeg(const ffmpegPlaces& at);
// The own copy is there (a file, not a folder).
bool ownFFmpegReady(const ffmpegPlaces& at);
// The ffmpeg to run, or empty when none is found.
std::string ffmpegPath(const ffmpegPlaces& at);

// The agent's ffmpeg, looked up afresh each time it is asked.
class systemMediaTool final : public mediaTool {
 public:
  std::string ffmpegPath() override;
  bool ownFFmpegReady() override;
};

}  // namespace kv
