// The virtual display's readiness and the device-status answers.
#include "panel/devicecontrol.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/asio.h"
#include "base/crypto.h"
#include "base/delayed_tasks.h"
#include "base/env.h"
#include "base/files.h"
#include "base/https_client.h"
#include "base/keepawake.h"
#include "base/net.h"
#include "base/protect.h"
#include "base/selfexe.h"
#include "core/config.h"
#include "panel/notices.h"
#include "panel/startup_entries.h"

namespace kv {

// ---- Virtual display.

bool virtualDisplayReady(const std::filesystem::path& settings) {
  auto text = readFile(settings, 4 << 20);
  return text && text->find("<height>1600</height>") != std::string::npos;
}

// ---- The device-status answers.

namespace {

class deviceStatus final : public deviceService {
  // The sample's graphics readings, closable apps and speaker, from the
  // device status's own parts.
  class statusSources final : public sampleSources {
   public:
    explicit statusSources(deviceStatus& s) : s_(s) {}
    std::optional<gpuStat> gpu() override { return s_.gpu_->sample(); }
    std::optional<std::map<int32_t, double>> gpuByProcess() override {
      auto v = s_.d_.gpuCounters->collect();
      if (!v) {
        s_.gpuNotes_.note("GPU counters", v.error());
        return std::nullopt;
      }
      if (!*v) return std::nullopt;
      return gpuLoadByProcess(**v);
    }
    std::set<int32_t> closableApps() override {
      return closableDeviceApps(s_.d_.closer->windows(), s_.d_.closer->selfPid());
    }
    result<deviceAudio> audio() override { return kv::controlDeviceAudio("", s_.d_.speaker); }

   private:
    deviceStatus& s_;
  };

 public:
  explicit deviceStatus(deviceStatusDeps d) : d_(std::move(d)) {
    gpu_ = std::make_unique<gpuSampler>(gpuSampler::deps{
        d_.findSMI, [](const processSpec& p, std::chrono::milliseconds t) { return runProcess(p, t); }, d_.clock});
    sampler_ = std::make_unique<resourceSampler>(*d_.metrics, sources_, d_.clock);
  }

  result<void> powerAction(const std::string& action) override { return d_.power->powerAction(action); }
  result<void> sunshineEnsure() override { return d_.sunshine->ensure(); }
  result<void> sunshinePin(const std::string& pin, const std::string& name) override {
    return d_.sunshine->pin(pin, name);
  }
  bool sunshineInstalled() override { return d_.sunshine->installed(); }
  bool virtualDisplayReady() override { return kv::virtualDisplayReady(); }
  std::vector<std::string> localMACs() override { return kv::localMACs(); }
  std::string currentUserShort() override { return d_.currentUser ? d_.currentUser() : ""; }

  result<json> readNotices(long long since, int max) override {
    startAppList apps;
    bool asked = false;
    auto name = [&](const std::string& id) {
      // The Start-menu list is read once per answer, and only when needed.
      if (!asked && d_.appWindows) {
        asked = true;
        if (auto list = d_.appWindows->startApps(); list && list->is_array())
          for (auto& a : *list) apps.emplace_back(getString(a, "name"), getString(a, "id"));
      }
      return noticeAppName(id, apps);
    };
    auto list = d_.notices->readNotices(since, max, name);
    if (!list) return fail(list.error());
    return json(*list);
  }

  result<json> sampleDeviceResources() override { return json(sampler_->sample()); }

  result<json> controlDeviceAudio(const std::string& action) override {
    auto a = kv::controlDeviceAudio(action, d_.speaker);
    if (!a) return fail(a.error());
    sampler_->replaceAudio(*a);
    return json(*a);
  }

  result<void> closeDeviceApplication(const std::string& pid, const std::string& birth) override {
    return kv::closeDeviceApplication(*d_.closer, pid, birth);
  }

  result<json> startupEntries() override { return json(kv::startupEntries(*d_.startup)); }
  result<void> setStartup(const std::string& name, const std::string& source, bool on) override {
    return kv::setStartup(*d_.startup, name, source, on);
  }
  result<json> serviceEntries() override {
    auto list = kv::serviceEntries(*d_.services);
    if (!list) return fail(list.error());
    return json(*list);
  }
  result<void> openServicesApp() override { return kv::openServicesApp(*d_.services); }

 private:
  deviceStatusDeps d_;
  std::unique_ptr<gpuSampler> gpu_;
  onceLog gpuNotes_{"device status: "};
  statusSources sources_{*this};
  std::unique_ptr<resourceSampler> sampler_;
};

}  // namespace

std::shared_ptr<deviceService> newDeviceStatus(deviceStatusDeps deps) {
  return std::make_shared<deviceStatus>(std::move(deps));
}

}  // namespace kv
