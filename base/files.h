// Files the agent keeps: written durably (temporary file, flush, rename),
// private to the user on Linux (files 0600, folders 0700).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv {

// Writes path + ".tmp", flushes it to the disk and renames it over path, so
// a power cut leaves either the old or the new file, never a torn one.
// mode applies on Linux only. Writers within this process take turns.
result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

// Rewrites the whole file in place (its identity and links stay), 0600 on Linux.
result<void> writeFilePrivate(const std::filesystem::path& path, std::string_view bytes);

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
