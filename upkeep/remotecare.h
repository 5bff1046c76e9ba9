// Support commands from the maker's support, brought by the account
// heartbeat: each runs once per process and its result goes back to the
// account service. Sending logs, installing an update, restarting the agent
// and fetching the media tools again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/account.h"

namespace kv {

class App;

// A log file offered to support, and the most of its end that is sent.
struct supportLog {
  std::string name;
  std::filesystem::path path;
  int64_t max = 0;
};
inline constexpr int64_t supportLogMax = 512 * 1024;
// "tesmora.log" in the settings folder.
std::vector<supportLog> supportLogFiles();

// The updater as a support command starts it. beforeExit is for the
// updater's way out: it runs before the update ends this process and
// returns within a few seconds, once the command's result is reported.
class supportUpdater {
 public:
  virtual ~supportUpdater() = default;
  // The version being installed, or "" when nothing newer is there.
  virtual result<std::string> beginUpdate(App& app, const std::function<void()>& beforeExit) = 0;
};
class supportUpdaterNotBuilt final : public supportUpdater {
 public:
  result<std::string> beginUpdate(App&, const std::function<void()>&) override {
    return fail("not available on this PC yet");
  }
};

// What the support commands need of this agent: the account service for
// their results, the SYSTEM part's token, the PC's name, the saved secrets
// and the process's end.
class supportHost {
 public:
  virtual ~supportHost() = default;
  // POST of a result to the account service.
  virtual result<json> report(const std::string& path, const json& body, const std::string& token) = 0;
  // The SYSTEM part's token; "" when it is not installed.
  virtual std::string hostToken() = 0;
  virtual std::string hostName() = 0;
  // Saved passwords and the like, which never leave in a log.
  virtual std::vector<std::string> secrets() = 0;
  // Ends the process with the code.
  virtual void exitProcess(int code) = 0;
};

// No account service to report to, no SYSTEM part, no name or secrets, and
// the process is never ended.
class supportHostNotBuilt final : public supportHost {
 public:
  result<json> report(const std::string&, const json&, const std::string&) override {
    return fail("the account service is not available on this system");
  }
  std::string hostToken() override { return ""; }
  std::string hostName() override { return ""; }
  std::vector<std::string> secrets() override { return {}; }
  void exitProcess(int) override {}
};

// The media tools as support repairs them.
class supportMediaTools {
 public:
  virtual ~supportMediaTools() = default;
  // Downloads and checks the media tools again.
  virtual result<void> fetchFFmpeg() = 0;
  // Where they went, and which one the streams use.
  virtual std::string bundledFFmpeg() = 0;
  virtual std::string ffmpegPath() = 0;
};

class supportMediaToolsNotBuilt final : public supportMediaTools {
 public:
  result<void> fetchFFmpeg() override { return fail("not available on this system"); }
  std::string bundledFFmpeg() override { return ""; }
  std::string ffmpegPath() override { return ""; }
};

struct remoteCareSettings {
  std::vector<supportLog> logs = supportLogFiles();
  // The longest the process waits for a report before it ends.
  std::chrono::milliseconds reportWait{5000};
  std::chrono::milliseconds restartDelay{500};
};

// Whether an id may run and go into a request path: 1 to 64 of A-Z, a-z,
// 0-9, "_" and "-".
bool commandIdOK(std::string_view id);

// At most max bytes of the file's end, from a line start when cut, with
// each run of bytes that is not UTF-8 as one "?"; "" when it cannot be read.
std::string tailFile(const std::filesystem::path& path, int64_t max);
// The same over an open stream of that size.
std::string tailOf(std::istream& in, int64_t size, int64_t max);
// Each run of bytes that is not UTF-8 becomes one "?".
std::string utf8OrMarks(std::string_view s);
// The text with the given secrets and anything shaped like a key, token,
// sealed value or "password=..." removed.
std::string cleanLog(std::string text, const std::vector<std::string>& secrets);

class remoteCare final : public supportCommandService {
 public:
  remoteCare(std::shared_ptr<supportHost> host, std::shared_ptr<supportMediaTools> media,
             std::shared_ptr<supportUpdater> updater, std::shared_ptr<heartbeatStreamSource> streams,
             remoteCareSettings settings = {});
  void runRemoteCommands(App& app, const std::string& token, const std::vector<remoteCommand>& cmds) override;
  // Runs one command and reports it; waits for both.
  void runRemoteCommand(App& app, const std::string& token, const std::string& id, const std::string& kind);
  std::string supportSummary(App& app);
  std::string supportLogs(App& app, const std::string& token);
  result<std::string> repairMediaTools();

 private:
  std::shared_ptr<supportHost> host_;
  std::shared_ptr<supportMediaTools> media_;
  std::shared_ptr<supportUpdater> updater_;
  std::shared_ptr<heartbeatStreamSource> streams_;
  remoteCareSettings set_;
  std::mutex mu_;
  std::set<std::string> seen_;
};

}  // namespace kv
