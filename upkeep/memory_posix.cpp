// Linux: the free commit is free RAM plus free swap; there is no page-file
// setting to read.
#include <sys/sysinfo.h>

#include <cerrno>
#include <cstring>

#include "upkeep/memory.h"

namespace kv {

result<int64_t> measureCommitFreeMB() {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return fail(std::string("sysinfo: ") + std::strerror(errno));
  unsigned long long bytes =
      (static_cast<unsigned long long>(si.freeram) + static_cast<unsigned long long>(si.freeswap)) * si.mem_unit;
  return static_cast<int64_t>(bytes >> 20);
}

result<std::optional<std::vector<std::string>>> readPagingFiles() { return std::nullopt; }

}  // namespace kv
