#include "base/configdir.h"
#include "base/registry.h"

namespace kv {

std::shared_ptr<registry> userRegistry() { return std::make_shared<jsonRegistry>(configDir() / "registry.json"); }

}  // namespace kv
