// What the rest of the program hands the App when it is made: the saved
// credentials it starts with and the process-wide setting it publishes. Each
// App of the process has its own choice (the sign-in host's loads nothing);
// agent/ makes it.
#pragma once

#include <string>
#include <utility>

namespace kv {

class appNeighbours {
 public:
  virtual ~appNeighbours() = default;
  // The saved Mac password and the PC's sharing account (empty when missing).
  virtual std::string loadSecret() = 0;
  virtual std::pair<std::string, std::string> loadShareCred() = 0;
  // Publishes Config.pcScreen to the process-wide PC-screen setting.
  virtual void publishPCScreen(bool on) = 0;
};

// Nothing saved and no PC-screen setting to publish to. Tests derive from it
// for what they hand in.
class appNeighboursNotBuilt : public appNeighbours {
 public:
  std::string loadSecret() override { return {}; }
  std::pair<std::string, std::string> loadShareCred() override { return {}; }
  void publishPCScreen(bool) override {}
};

}  // namespace kv
