#include "panel/startup_entries.h"

#include "panel/devicesystem.h"

namespace kv {

// Linux has no Run keys, Startup folders or service control manager.
std::unique_ptr<startupSystem> systemStartup(std::function<std::string(const std::string&)>) {
  return std::make_unique<startupNotBuilt>();
}

std::unique_ptr<serviceSystem> systemServices() { return std::make_unique<servicesNotBuilt>(); }

}  // namespace kv
