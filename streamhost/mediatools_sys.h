// The system's side of the ffmpeg search (mediatools_windows.cpp,
// mediatools_posix.cpp).
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace kv {

extern const char pathListSeparator;
extern const char* const ffmpegFile;
// The file may be started as a program.
bool startsAsProgram(const std::filesystem::path& p);
// Lets the file be started as a program where the system asks for that.
void markExecutable(const std::filesystem::path& p);

}  // namespace kv
