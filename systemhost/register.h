// The agent's registration with the SYSTEM host at each start: which
// program and settings folder the boot keeper should start for this user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/tasks.h"
#include "systemhost/hostclient.h"

namespace kv {

// The host as the registration sees it.
class registrationHost {
 public:
  virtual ~registrationHost() = default;
  virtual std::string hostToken() = 0;
  virtual hostAnswer hostState() = 0;
  // The reply after "ok" to one command line (the connection closed).
  virtual result<std::string> exchange(const std::string& command) = 0;
};

// The installed host through its client.
std::shared_ptr<registrationHost> hostRegistration(std::shared_ptr<hostClient> client);

struct registrationDeps {
  std::shared_ptr<registrationHost> host{};
  // Our own executable; an error stops the registration.
  std::function<result<std::filesystem::path>()> selfExe{};
  std::filesystem::path settingsDir{};
  std::filesystem::path stopMarker{};  // stoppedMarkPath()
  uint16_t panelPort = 47801;
  // A development or test copy (TESMORA_HOME set) never registers.
  bool homeFromEnvironment = false;
  Clock& clock;
};

// Removes the stop marker, then offers the registration every 30 s until a
// current host has taken it ("ok true") or stop is asked.
void registerWithHost(const registrationDeps& d, std::stop_token stop);

}  // namespace kv
