#include "core/accountapi.h"

#include "base/env.h"

namespace kv {

std::string accountAPI() {
  std::string v = envOr("KELVARA_API");
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v.empty() ? std::string(builtinAccountAPI) : v;
}

}  // namespace kv
