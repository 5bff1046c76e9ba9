// Unpacking a received ZIP archive into a folder of its own. Every entry's
// path goes through the name rules before anything is written, so an archive
// that names a place outside the folder, a device, a stream or a link is
// refused whole and can be kept as it came.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace kv {

// The most an archive may unpack to, in all.
inline constexpr uint64_t unzipTotalLimit = 32ull << 30;

// Unpacks archive into dest (created; the top folder of every entry cut,
// __MACOSX/ and .DS_Store left out), checking each entry's CRC and the total
// against limit. Errors: "unsafe path in archive", "archive too large to
// unpack", "encrypted archive", a CRC or read failure, a disk failure. On an
// error dest may hold part of the archive: the caller removes it.
result<void> unzipInto(const std::filesystem::path& archive, const std::filesystem::path& dest,
                       uint64_t limit = unzipTotalLimit);

}  // namespace kv
