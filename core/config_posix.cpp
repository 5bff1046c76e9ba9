#include <unistd.h>

#include "core/config_sys.h"

namespace kv {

std::string systemHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace kv
