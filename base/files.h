// Files the agent keeps: written durably (temporary file, flush, rename),
// private to the user on Linux (files 0600, folders 0700).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv {

// What a failed save tells the user: never a path or the system's own text
// (the log gets those).
inline constexpr const char* diskFullText = "The disk is full, so Kelvara could not save this.";
inline constexpr const char* notSavedText = "Kelvara could not save this.";

// Every file that keeps what the user or the Mac gave is written this way:
// path + ".tmp" is written, flushed to the disk and renamed over path, and
// on Linux the folder is flushed too (on Windows the rename is written
// through), so a kill or a power cut at any moment leaves the old or the new
// file, never an empty or torn one. A failure leaves the old file, is logged
// with its detail and returns diskFullText or notSavedText. mode applies on
// Linux only. Writers within this process take turns.
result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

// The steps of writeFileAtomic, in order.
enum class writeStep { written, flushed, renamed, folderFlushed };
// Test seam: asked after each step of every writeFileAtomic; true stops the
// write right there as a kill would (nothing cleaned up) and fails it.
// An empty function removes the seam.
using writeStopHook = std::function<bool(const std::filesystem::path& target, writeStep step)>;
void setWriteStopHook(writeStopHook hook);
const char* writeStepName(writeStep step);

// Rewrites the whole file in place (its identity and links stay), 0600 on
// Linux. Only for markers and scratch files whose loss costs nothing.
result<void> writeFilePrivate(const std::filesystem::path& path, std::string_view bytes);

// A kept file that did not read whole is copied aside before anything is
// written over it: "<name>.damaged-<YYYYMMDD-HHMMSS>" beside it, the newest
// few such copies kept, and one log line naming the copy. At most one copy
// of a file per run. Returns the copy's path, or empty when none was made.
std::filesystem::path keepDamagedCopy(const std::filesystem::path& file, std::string_view why);

// Appends to the file, creating it (0600 on Linux) when missing.
result<void> appendFilePrivate(const std::filesystem::path& path, std::string_view bytes);

// The whole file; an error when it holds more than maxBytes.
result<std::string> readFile(const std::filesystem::path& path, std::size_t maxBytes);

// Creates the folder and any missing parents; on Linux the ones it creates and
// the folder itself are 0700.
result<void> makePrivateDir(const std::filesystem::path& path);

// Moves from over to, replacing a file there (never a folder); on Windows
// the move is written through before it returns.
result<void> replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kv
