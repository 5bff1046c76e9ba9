// The stream host: answers the Mac's /v1/stream, turns the taken-over
// connection into a viewer session, keeps the process-wide registry of
// sessions and the stream state around it, and reads the Mac's input and
// window operations from the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/taskgroup.h"
#include "base/tasks.h"
#include "core/account.h"
#include "core/handlers.h"
#include "streamhost/input.h"
#include "streamhost/registry.h"
#include "streamhost/seams.h"
#include "streamhost/session.h"
#include "streamhost/streamview.h"

namespace kv {

// The neighbours and later parts the host works with; agent/ fills them in,
// each default answers for a piece that is not built.
struct streamHostDeps {
  Clock& clock;
  std::shared_ptr<injector> input = std::make_shared<injector>(std::make_shared<inputSinkNotBuilt>());
  std::shared_ptr<appWindowServices> appWindows = std::make_shared<appWindowsNotBuilt>();
  std::shared_ptr<dragState> drag = std::make_shared<dragStateNotBuilt>();
  std::shared_ptr<systemHostServices> systemHost = std::make_shared<systemHostNotBuilt>();
  std::shared_ptr<desktopVideo> video = std::make_shared<desktopVideoNotBuilt>();
  std::shared_ptr<windowStreamer> windows = std::make_shared<windowStreamerNotBuilt>();
  std::shared_ptr<soundSource> sound = std::make_shared<soundNotBuilt>();
  std::shared_ptr<cursorSource> cursor = std::make_shared<cursorNotBuilt>();
  std::shared_ptr<centerWindows> center = std::make_shared<centerWindowsNotBuilt>();
  std::shared_ptr<linkPacer> link = std::make_shared<linkPacerNotBuilt>();
  std::shared_ptr<mediaTool> media = std::make_shared<mediaToolNotBuilt>();
  // The host's session state, shared with the neighbours that read it.
  std::shared_ptr<streamView> view = std::make_shared<streamView>();
};

struct streamTimings {
  std::chrono::milliseconds readDeadline{30000};
  std::chrono::milliseconds heartbeatReadDeadline{5000};
  std::chrono::milliseconds writeDeadline{10000};
  std::chrono::milliseconds leaveDisplayAfter{2000};
  std::chrono::milliseconds leaveDisplayAfterLost{300};
  std::chrono::milliseconds desktopOwnerPoll{2000};
  std::chrono::milliseconds hostRetry{2000};
  std::chrono::milliseconds settleWindowOps{150};
  // A Mac that vanished without closing: keep-alive probes end the
  // connection within about idle + interval x probes.
  tcpTuning socket{.noDelay = true,
                   .sendBuffer = 262144,
                   .keepAliveIdle = std::chrono::seconds(15),
                   .keepAliveInterval = std::chrono::seconds(5),
                   .keepAliveProbes = 4};
};

class streamHost final : public streamService, public heartbeatStreamSource {
 public:
  explicit streamHost(streamHostDeps deps, streamTimings timings = {});
  ~streamHost() override;  // closes every session and waits for its own tasks
  streamHost(const streamHost&) = delete;
  streamHost& operator=(const streamHost&) = delete;

  // ---- What the peer server, the messages and the heartbeat call.
  httpResponse hStream(App& app, httpRequest& req, httpExchange& ex) override;
  void applyPCScreenSetting(bool on) override;
  bool streamHostReady() override;
  streamCount heartbeatStreams() override;

  // ---- Display arrangement.
  result<void> sessionDisplay(bool windowMode);
  void liveSessionDisplay();
  displayParams streamDisplay() const;
  void setStreamDisplay(displayParams d);

  // An open app stream shows this executable (lower case) on the Mac.
  bool shownOnMac(std::string_view exe) const;
  // Closes every registered session (game mode).
  void closeAll();
  // The agent is stopping: every session ends, and their teardowns no
  // longer wait before giving the PC its own display back.
  void stop();

  injector& input() { return *input_; }
  bool pcDisplayOff() const { return pcDisplayOff_.load(); }
  void setPCDisplayOff(bool on) { pcDisplayOff_.store(on); }

  // The sessions as the neighbours see them.
  streamView& view() { return v_; }
  // The Mac's screens are asleep (the Mac says so; a new session wakes them).
  bool macScreensAsleep() const { return macScreensAsleep_.load(); }
  void noteMacScreensAsleep(bool asleep) { macScreensAsleep_.store(asleep); }
  // The PC-screen setting as last read, without arranging the display again.
  void notePCScreenSetting(bool on) { pcScreenSetting_.store(on); }
  // Live app streams and their lower-case matches.
  size_t windowModeAppCount() const;

 private:
  struct inputRoute;
  void runSession(App& app, std::unique_ptr<netConn> conn, const struct streamParams& p, const std::string& ffmpeg);
  void reader(const std::shared_ptr<streamSession>& s);
  void routeInput(const std::shared_ptr<streamSession>& s, inputRoute& r, char type, std::string payload);
  void spawn(std::function<void()> fn);

  streamHostDeps d_;
  streamTimings t_;
  Clock& clock_;
  streamView& v_;  // d_.view's
  std::atomic<bool> macScreensAsleep_{false};
  std::atomic<bool> pcScreenSetting_{false};
  std::shared_ptr<injector> input_;
  std::atomic<bool> pcDisplayOff_{false};
  mutable std::mutex appsMu_;
  std::map<const streamSession*, std::string> windowModeApps_;
  doneLatch stopping_;
  taskGroup tasks_;  // last: waited for before the rest goes
};

}  // namespace kv
