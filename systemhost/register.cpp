#include "systemhost/register.h"

#include <system_error>

#include "base/log.h"
#include "systemhost/bootkeeper.h"

namespace kv {

namespace {

class clientRegistration final : public registrationHost {
 public:
  explicit clientRegistration(std::shared_ptr<hostClient> c) : c_(std::move(c)) {}
  std::string hostToken() override { return c_->hostToken(); }
  hostAnswer hostState() override { return c_->hostState(); }
  result<std::string> exchange(const std::string& command) override {
    auto r = c_->dialHost(command);
    if (!r) return std::unexpected(r.error());
    r->conn->close();
    return r->rest;
  }

 private:
  std::shared_ptr<hostClient> c_;
};

}  // namespace

std::shared_ptr<registrationHost> hostRegistration(std::shared_ptr<hostClient> client) {
  return std::make_shared<clientRegistration>(std::move(client));
}

void registerWithHost(const registrationDeps& d, std::stop_token stop) {
  std::error_code ec;
  std::filesystem::remove(d.stopMarker, ec);
  if (d.homeFromEnvironment) return;
  auto exe = d.selfExe();
  if (!exe) return;
  agentInfo a{.Exe = exe->string(), .Home = d.settingsDir.string(), .Port = d.panelPort};
  std::string command = "agent " + encodeBase64URL(encodeAgentInfo(a));
  do {
    if (!d.host->hostToken().empty() && d.host->hostState().current) {
      // Only a host that kept the registration ends the task: "ok false"
      // is a refusal, tried again like silence.
      auto r = d.host->exchange(command);
      if (r && *r == "true") return;
    }
  } while (d.clock.sleepFor(std::chrono::seconds(30), stop));
}

}  // namespace kv
