// The system's side of the ffmpeg search (mediatools_windows.cpp,
// mediatools_posix.cpp).
#pragma once

#include <filesystem>
#include <string>

namespace kv {

extern const char pathListSeparator;
extern const char* const ffmpegFile;
std::string userHomeFolder();
// The file may be started as a program.
bool startsAsProgram(const std::filesystem::path& p);

}  // namespace kv
