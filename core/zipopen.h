// Opening a ZIP archive by its path with minizip, which on Windows needs the
// wide-character file calls for names outside the local code page.
#pragma once

#include <minizip/unzip.h>

#include <filesystem>

namespace kv {

// nullptr when the archive can't be opened or read as a ZIP archive. Long
// paths on Windows need the caller's extended-length form.
unzFile openZipArchive(const std::filesystem::path& p);

}  // namespace kv
