#include <chrono>
#include <system_error>

#include "base/http.h"
#include "base/listenowner.h"
#include "base/sameuser.h"
#include "core/startup.h"
#include "systemhost/boot_sys.h"

namespace kv {

namespace {

class realBoot final : public bootSystem {
 public:
  realBoot(const std::filesystem::path& dataDir, std::shared_ptr<sessionSystem> sessions)
      : store_(dataDir), sessions_(std::move(sessions)) {}
  result<std::unique_ptr<sessionUser>> sessionUserToken(uint32_t session) override {
    return kv::sessionUserToken(session);
  }
  std::optional<agentInfo> latestAgent() override { return store_.latestAgentInfo(); }
  std::optional<agentInfo> agentOf(const std::string& userId) override { return store_.loadAgentInfo(userId); }
  bool agentAnswers(uint16_t port, const std::string& userId) override { return kv::agentAnswers(port, userId); }
  bool fileExists(const std::filesystem::path& p) override {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
  }
  bool writableByOthers(const std::string& file, const std::string& base, const std::string& userId) override {
    return kv::writableByOthers(file, base, userId);
  }
  result<void> launchAsUser(sessionUser& user, const std::string& cmdLine, const std::string& folder) override {
    return kv::launchAsUser(user, cmdLine, folder);
  }
  result<std::unique_ptr<sessionProcess>> launchInSession(uint32_t session, const std::string& cmdLine) override {
    return sessions_->launchInSession(session, cmdLine);
  }

 private:
  agentStore store_;
  std::shared_ptr<sessionSystem> sessions_;
};

}  // namespace

bool agentAnswers(uint16_t port, const std::string& userId) {
  if (!userId.empty()) {
    auto pids = tcpListenerPids(port);
    if (pids.empty()) return false;
    for (auto pid : pids) {
      if (processUserId(pid) != userId) return false;
    }
  }
  httpClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/ping";
  req.timeout = std::chrono::milliseconds(700);
  req.maxReply = 64 << 10;
  auto r = httpDo(req);
  return r && pingAnswer(r->body);
}

std::shared_ptr<bootSystem> systemBoot(const std::filesystem::path& dataDir, std::shared_ptr<sessionSystem> sessions) {
  return std::make_shared<realBoot>(dataDir, std::move(sessions));
}

}  // namespace kv
