// One viewer connection of the stream host: the taken-over connection, the
// queues producers put framed messages on, the one writer that sends them,
// and the done signal every task of the session ends on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/net.h"
#include "base/tasks.h"

namespace kv {

class linkPacer;
class streamSession;
class sessionWindowOps;

// An atomic reference to a session (focused viewer, drag, game stream):
// held weakly, so a session that went away reads as none.
class sessionRef {
 public:
  std::shared_ptr<streamSession> get() const;
  bool holds(const streamSession* s) const;
  void set(const std::shared_ptr<streamSession>& s);
  // Clears it when it holds s; true when it did.
  bool clearIf(const streamSession* s);

 private:
  mutable std::mutex mu_;
  std::weak_ptr<streamSession> s_;
  const streamSession* raw_ = nullptr;
};

// Window close requests of the Mac, by window, with their time.
struct closeRequestMap {
  std::mutex mu;
  std::map<uint64_t, steadyTime> at;
  // Takes the window's request out; its time when there was one.
  std::optional<steadyTime> take(uint64_t w) {
    std::lock_guard lk(mu);
    auto it = at.find(w);
    if (it == at.end()) return std::nullopt;
    steadyTime t = it->second;
    at.erase(it);
    return t;
  }
};

class streamSession {
 public:
  struct capacities {
    size_t video = 90;
    size_t controls = 90;
    size_t windowLists = 0;  // 1 for app, tray and notification sessions
  };
  // The connection may be null (tests of the queues). focused is the
  // process-wide focused-viewer reference close() clears.
  streamSession(std::unique_ptr<netConn> conn, capacities caps, sessionRef* focused, Clock& clock);
  ~streamSession();
  streamSession(const streamSession&) = delete;
  streamSession& operator=(const streamSession&) = delete;

  std::atomic<int64_t> windowFrameAt{0};
  std::atomic<int64_t> windowFrames{0};
  netConn* conn() const { return conn_.get(); }
  doneLatch done;
  std::atomic<bool> secure{false};
  std::atomic<bool> needsDesktopRegion{false};
  // The Mac's left button is down in an app stream, and the window under that
  // drag; written by the reader.
  std::atomic<bool> dragButtonDown{false};
  std::atomic<uint64_t> dragWindow{0};
  bool legacyWindowUI = false;
  std::string appMatch;  // empty for every kind but app streams
  bool gameWindowInput = false;
  std::atomic<uint64_t> gameWindowTarget{0};
  std::atomic<bool> gameViewerActive{false};
  std::atomic<uint64_t> macFocusWindow{0};
  closeRequestMap closeRequests;
  // The window operations' own state (their queue, worker and the windows
  // they made topmost); let go first when the session goes.
  std::shared_ptr<sessionWindowOps> windowOps;
  bool heartbeat = false;
  std::atomic<bool> lost{false};

  // Ends the session once: done, the focused-viewer reference, the
  // connection, then the running encoder. Safe from any task, any number of
  // times; takes no lock but the session's own.
  void close();
  // The stop function of the encoder that now feeds the video queue.
  void setPipe(std::function<void()> stop);

  // A control message, without waiting; false when the queue is full or
  // the session has ended.
  bool send(std::string msg);
  // Replaces a window list the writer has not taken yet.
  void sendWindowList(std::string msg);
  // A video message: at once when there is room, else waiting up to 1 s;
  // false when the wait ran out or the session ended.
  bool queueVideo(std::string msg);
  // Empties the video queue when it holds more than limit messages; true
  // when something was dropped.
  bool flushBacklog(size_t limit);
  size_t videoQueued() const;
  size_t controlsQueued() const;
  bool hasWindowLists() const { return caps_.windowLists > 0; }

  // The session's only writer: window lists, then control messages, then
  // video, each written within writeDeadline; a failed write closes the
  // session. Returns when done closes or a write fails.
  void writer(linkPacer& link, std::chrono::milliseconds writeDeadline = std::chrono::seconds(10));

 private:
  std::unique_ptr<netConn> conn_;
  capacities caps_;
  sessionRef* focused_;
  Clock& clock_;
  std::atomic<bool> closing_{false};
  std::mutex cmdMu_;  // guards stopPipe_
  std::function<void()> stopPipe_;

  mutable std::mutex qmu_;
  std::condition_variable_any qcv_;
  std::deque<std::string> out_, controls_, windowLists_;
};

}  // namespace kv
