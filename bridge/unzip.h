// Unpacking a received ZIP archive into a folder of its own. Every entry's
// path goes through the name rules before anything is written, so an archive
// that names a place outside the folder, a device, a stream or a link is
// refused whole and can be kept as it came.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.h"
#include "bridge/diskreserve.h"

namespace kv {

// The most an archive may unpack to, in all.
inline constexpr uint64_t unzipTotalLimit = 32ull << 30;
// A received archive may unpack to this many times its own size, and to at
// least unzipFloor.
inline constexpr uint64_t unzipRatio = 100;
inline constexpr uint64_t unzipFloor = 64ull << 20;

// Unpacks archive into dest (created; the top folder of every entry cut,
// __MACOSX/ and .DS_Store left out), checking each entry's CRC and the total
// against limit. Errors: "unsafe path in archive", "archive too large to
// unpack", "encrypted archive", a CRC or read failure, a disk failure. On an
// error dest may hold part of the archive: the caller removes it.
// With a reserve, the volume keeps its free space: the entries' declared
// sizes are checked before anything is written, and the space again as they
// are written.
result<void> unzipInto(const std::filesystem::path& archive, const std::filesystem::path& dest,
                       uint64_t limit = unzipTotalLimit, const diskReserve* reserve = nullptr);

}  // namespace kv
