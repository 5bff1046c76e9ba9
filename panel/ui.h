// The control-panel server: the page and its API on 127.0.0.1, for the
// signed-in user only. Every request passes the Host rule and the same-user
// check; action routes go through postAction.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/action.h"
#include "base/delayed_tasks.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/panelheader.h"
#include "panel/seams.h"

namespace kv {

class App;

// ---- The reply writers and rules, shared with the routes other parts
// register on the panel.

// {"msg": message, "ok": true} or {"msg": error, "ok": false}, written by
// writeJSON (HTML-sensitive characters escaped, a closing line feed).
httpResponse actionReply(const result<std::string>& r);
// 403 "forbidden".
httpResponse forbidden();
// Host begins with exactly "127.0.0.1:" or "localhost:".
bool panelHostAllowed(std::string_view host);
// Decodes an action body: a JSON object of texts; anything else is empty.
actionValues decodeActionBody(std::string_view body);

// Registers route with the action rules: POST only and X-Tesmora exactly "1"
// (else 403 "forbidden"); the body read through a 64 KiB limit and decoded;
// the handler's answer written by actionReply.
void postAction(httpServer& srv, const std::string& route, actionHandler h);
// The same, with then called once the answer has been written.
void postActionThen(httpServer& srv, const std::string& route, actionHandler h,
                    std::function<void(const result<std::string>&)> then);

// The one-click set-up job: one per panel, under its own lock.
struct setupJob {
  bool running = false;  // the job's task is at work
  bool done = false;     // a job has finished since the agent started
  std::string err;       // error of the last finished job
  std::string msg;       // message of the last finished job
};

struct setupJobState {
  std::mutex mu;
  setupJob job;
};

// The control-panel server of one agent.
class panelServer {
 public:
  // port 0 picks a free one (tests); the agent passes App.uiPort. Every
  // neighbour is set, the remote part too.
  panelServer(App& app, panelNeighbours nb, uint16_t port);
  ~panelServer();
  panelServer(const panelServer&) = delete;
  panelServer& operator=(const panelServer&) = delete;

  result<void> listen();
  uint16_t port() const;
  // Serves until the listener fails or stop(); returns that error.
  result<void> serve(std::stop_token stop = {});
  void stop();

  const std::shared_ptr<setupJobState>& job() const { return job_; }

 private:
  std::optional<httpResponse> filter(const httpRequest& req) const;
  void registerRoutes();
  void action(const std::string& route, actionHandler h);

  // The handlers.
  result<std::string> uiPairJoin(const actionValues& v);
  result<std::string> uiUnpair();
  result<std::string> uiPassword(const actionValues& v);
  result<std::string> uiSetup(bool remove);
  result<std::string> uiMount();
  result<std::string> uiUnmount();
  result<std::string> uiGameMode(const actionValues& v);
  result<std::string> uiClipCopy(const actionValues& v);
  result<std::string> uiSetupAll();
  result<std::string> uiQuit();
  httpResponse uiDebugLink(const httpRequest& req);

  App& app_;
  panelNeighbours nb_;
  std::shared_ptr<setupJobState> job_;
  // The bound port, for the admission's look at the connection table.
  std::atomic<uint16_t> port_{0};
  // The set-up job and the quit; outlives srv_, whose handlers start them.
  delayedTasks tasks_;
  std::unique_ptr<httpServer> srv_;
};

// Connections the panel holds at most; what any user other than the
// signed-in one may hold of them, and how many only the signed-in user may
// take (it is held to no share).
inline constexpr std::size_t panelMaxConns = 128;
inline constexpr std::size_t panelMaxConnsPerUser = 16;
inline constexpr std::size_t panelReservedConns = 64;

// The agent's control-panel server on 127.0.0.1:App.uiPort, serving until its
// listener fails; start-up ends the process with "ui server: %v" then.
result<void> serveUI(App& app, panelNeighbours nb);

}  // namespace kv
