#include <windows.h>

#include "core/zipopen.h"

// After unzip.h, which brings the zlib declarations it builds on.
#include <minizip/iowin32.h>

namespace kv {

unzFile openZipArchive(const std::filesystem::path& p) {
  zlib_filefunc64_def io;
  fill_win32_filefunc64W(&io);
  std::wstring w = p.wstring();
  return unzOpen2_64(w.c_str(), &io);
}

}  // namespace kv
