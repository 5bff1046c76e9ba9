// No network drives here: the agent maps nothing and shares nothing.
#include "upkeep/netdrives.h"

namespace kv {

std::shared_ptr<wnetApi> systemWnet() { return nullptr; }

std::shared_ptr<drives> systemNetDrives(std::function<std::vector<Share>()>) { return systemDrives(); }

}  // namespace kv
