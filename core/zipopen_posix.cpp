#include "core/zipopen.h"

namespace kv {

unzFile openZipArchive(const std::filesystem::path& p) { return unzOpen64(p.c_str()); }

}  // namespace kv
