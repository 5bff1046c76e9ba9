// One fake per neighbour of the control panel. Each answers as its
// not-built class does until the test gives it an answer, and records what
// the handlers asked of it. Fields are read and set under the fake's mu.
#pragma once

#include <atomic>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "panel/devicecontrol.h"
#include "panel/seams.h"

namespace kv::panelrig {

// This PC: one LAN address and the user "anna". The stopped marker is the
// real one (in the test's settings folder); the process never ends.
struct fakeHost final : systemPanelHost {
  std::mutex mu;
  std::vector<std::string> addrs{"192.168.1.20"};
  std::string armZip;  // the Mac package for "arm64"; none for the others
  std::optional<std::string> saveErr;
  std::vector<std::string> secrets;
  std::vector<std::vector<std::string>> wakes;  // the addresses of each wake
  std::vector<int> exits;

  std::vector<std::string> lanAddrs() override {
    std::lock_guard lk(mu);
    return addrs;
  }
  std::string macZipPath(const std::string& arch) override {
    std::lock_guard lk(mu);
    return arch == "arm64" ? armZip : "";
  }
  std::string currentUser() override { return "anna"; }
  result<void> saveSecret(const std::string& text) override {
    std::lock_guard lk(mu);
    if (saveErr) return fail(*saveErr);
    secrets.push_back(text);
    return {};
  }
  // The real decisions of a wake, with a sender that only counts.
  result<void> wakePeer(const std::vector<std::string>& macs) override {
    {
      std::lock_guard lk(mu);
      wakes.push_back(macs);
    }
    netInterface lan;
    lan.up = true;
    lan.hw = std::string("\x02\x00\x00\x00\x00\x01", 6);
    lan.addrs = {{"192.168.1.20", 24}};
    return wakePeerWith(macs, {lan}, [](auto&, auto&, uint16_t, std::string_view, int times) { return times; });
  }
  void exitProcess(int code) override {
    std::lock_guard lk(mu);
    exits.push_back(code);
  }
};

struct fakeUpkeep final : panelUpkeepNotBuilt {
  std::mutex mu;
  bool autostartOn = false;
  std::vector<bool> autostartSets;
  std::string peeked, available;
  std::optional<std::string> setupAnswer;           // runSetup
  std::function<result<std::string>()> everything;  // setupEverything
  std::function<result<std::string>()> update;      // beginUpdate
  std::atomic<int> updateAnswers{0};                // updateAnswered calls
  std::string step;
  bool approved = false;
  std::optional<json> doctorChecks;
  std::vector<std::string> fixes;

  result<std::string> runSetup(App& app) override {
    std::lock_guard lk(mu);
    if (setupAnswer) return *setupAnswer;
    return panelUpkeepNotBuilt::runSetup(app);
  }
  result<std::string> setupEverything(App& app) override {
    std::function<result<std::string>()> f;
    {
      std::lock_guard lk(mu);
      f = everything;
    }
    return f ? f() : panelUpkeepNotBuilt::setupEverything(app);
  }
  bool setupApproved() override {
    std::lock_guard lk(mu);
    return approved;
  }
  std::string setupStep() override {
    std::lock_guard lk(mu);
    return step;
  }
  bool autostart() override {
    std::lock_guard lk(mu);
    return autostartOn;
  }
  result<void> setAutostart(bool on) override {
    std::lock_guard lk(mu);
    autostartSets.push_back(on);
    return {};
  }
  std::string peekedUpdate() override {
    std::lock_guard lk(mu);
    return peeked;
  }
  std::string availableUpdate() override {
    std::lock_guard lk(mu);
    return available;
  }
  result<std::string> beginUpdate(App& app) override {
    std::function<result<std::string>()> f;
    {
      std::lock_guard lk(mu);
      f = update;
    }
    return f ? f() : panelUpkeepNotBuilt::beginUpdate(app);
  }
  void updateAnswered() override { updateAnswers++; }
  result<json> runDoctor() override {
    std::lock_guard lk(mu);
    if (doctorChecks) return *doctorChecks;
    return panelUpkeepNotBuilt::runDoctor();
  }
  // Records the fix and says it runs.
  result<std::string> doctorFix(const std::string& action) override {
    std::lock_guard lk(mu);
    if (!doctorChecks) return panelUpkeepNotBuilt::doctorFix(action);
    fixes.push_back(action);
    return std::string("Retrying the connection");
  }
};

// Stores every label it is given; knows the games the test names.
struct fakeApps final : panelAppsNotBuilt {
  std::mutex mu;
  std::vector<std::vector<std::string>> labels;  // exe, label, overwrite
  std::map<std::string, std::string> games;      // exe: mouse mode
  bool gameOn = false;
  std::string gameReason;
  int gameLeaves = 0;

  bool rememberAppLabel(const std::string& exe, const std::string& label, bool overwrite) override {
    std::lock_guard lk(mu);
    labels.push_back({exe, label, overwrite ? "1" : "0"});
    return true;
  }
  std::string nativeGame(const std::string& exe) override {
    std::lock_guard lk(mu);
    auto it = games.find(exe);
    return it == games.end() ? "" : it->second;
  }
  bool gameModeActive() override {
    std::lock_guard lk(mu);
    return gameOn;
  }
  std::string gameModeReason() override {
    std::lock_guard lk(mu);
    return gameReason;
  }
  void gameModeLeave() override {
    std::lock_guard lk(mu);
    gameLeaves++;
  }
};

// Clipboard texts by id; every write recorded.
struct fakeBridge final : panelBridgeNotBuilt {
  std::mutex mu;
  std::map<long long, std::string> clips;
  std::vector<std::string> clipWrites;
  std::string clipLast;  // the last text marked as seen

  std::optional<std::string> clipText(long long id) override {
    std::lock_guard lk(mu);
    auto it = clips.find(id);
    if (it == clips.end()) return std::nullopt;
    return it->second;
  }
  result<void> clipWrite(const std::string& text) override {
    std::lock_guard lk(mu);
    clipWrites.push_back(text);
    return {};
  }
  void clipSeen(const std::string& text) override {
    std::lock_guard lk(mu);
    clipLast = text;
  }
};

struct fakeLink final : panelLinkNotBuilt {
  long long budget() override { return 8000; }
};

// The SYSTEM part's token and its host's answers, each ask counted; the
// admin input switches as the test says.
struct fakeSystemHost final : panelSystemHostNotBuilt {
  std::mutex mu;
  std::string token;
  hostStatus host;
  int asks = 0;
  bool adminSwitches = false;  // else not built
  std::vector<std::string> adminCalls;

  std::string hostToken() override {
    std::lock_guard lk(mu);
    return token;
  }
  hostStatus hostState() override {
    std::lock_guard lk(mu);
    asks++;
    return host;
  }
  result<std::string> enableAdminInput() override {
    std::lock_guard lk(mu);
    if (!adminSwitches) return panelSystemHostNotBuilt::enableAdminInput();
    adminCalls.push_back("on");
    return std::string("On.");
  }
  result<std::string> disableAdminInput() override {
    std::lock_guard lk(mu);
    if (!adminSwitches) return panelSystemHostNotBuilt::disableAdminInput();
    adminCalls.push_back("off");
    return fail("Administrator permission was not granted");
  }
};

// A fixed "remote" part of the status.
struct fixedRemote final : panelRemote {
  json state;
  explicit fixedRemote(json s) : state(std::move(s)) {}
  void registerRoutes(const postActionFn&) override {}
  json remoteState() override { return state; }
};

}  // namespace kv::panelrig
