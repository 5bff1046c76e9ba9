// The Mac's operations on the PC windows it shows: moves, closes, minimise,
// maximise, front, title-bar hit tests, and the keys and clicks it aims at a
// window. Slow operations run in order on one worker per session (a burst of
// moves of one window collapses to the newest); quick ones run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "appwindows/classify.h"
#include "appwindows/topmost.h"
#include "appwindows/windowfacts.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "base/tasks.h"

namespace kv {

struct winOp {
  hwnd_t ID = 0;
  std::string Op;
  int32_t X = 0, Y = 0, W = 0, H = 0;
  uint64_t Token = 0;
  bool Relative = false;
  std::optional<bool> On;
  std::string Batch;
  std::vector<std::string> Files;
};

// A 'G' payload; nothing when it isn't a JSON object of the right types.
// Keys are matched without regard to letter case.
std::optional<winOp> decodeWinOp(std::string_view payload);

class windowOpQueue {
 public:
  // Appends the op; a move replaces a newest queued move of the same window.
  void push(winOp op);
  // The oldest op, marking the queue busy; nothing (and not busy) when empty.
  std::optional<winOp> pop();
  // Nothing queued and nothing being carried out.
  bool idle();
  // Waits until idle or d has passed on clock.
  void settle(std::chrono::milliseconds d, Clock& clock);
  std::size_t size();
  wakeup& wake() { return wake_; }

 private:
  std::mutex mu_;
  std::deque<winOp> items_;
  bool busy_ = false;
  wakeup wake_;
};

// What one viewer connection offers its window operations.
class windowOpSession {
 public:
  virtual ~windowOpSession() = default;
  virtual std::string appMatch() const = 0;  // empty unless an app stream
  virtual bool legacyWindowUI() const = 0;
  virtual bool secure() const = 0;  // the picture comes from a secure desktop
  virtual bool dragButtonDown() const = 0;
  virtual hwnd_t dragWindow() const = 0;
  virtual void setDragWindow(hwnd_t w) = 0;
  virtual void setMacFocusWindow(hwnd_t w) = 0;
  virtual bool gameStreamSession() const = 0;
  virtual void setGameWindowTarget(hwnd_t w) = 0;
  // Records the Mac's close of a window (now), and takes the record back.
  virtual void noteCloseRequest(hwnd_t w) = 0;
  virtual void dropCloseRequest(hwnd_t w) = 0;
  // Puts one message on the control queue without waiting; false when full.
  virtual bool send(char type, const std::string& payload) = 0;
  // Closed when the session ends.
  virtual std::stop_token done() const = 0;
  // The Mac's drag in this session is over, as when its button comes up.
  virtual void endDrag() = 0;
};

// The rest of the program as the window operations reach it.
class windowOpNeighbours {
 public:
  virtual ~windowOpNeighbours() = default;
  virtual bool gamePaused() = 0;
  // The window the Mac is working in, for the stream's capture.
  virtual void hintInteractiveWindow(hwnd_t w) = 0;
  // A file drag (in or out) is running.
  virtual bool oleDragRunning() = 0;
  // Drags the PC's selection out of the window to the Mac; answers the Mac.
  virtual void dragOut(windowOpSession& s, uint64_t token, hwnd_t w) = 0;
  virtual std::vector<std::string> dragOutPaths(const std::string& batch) = 0;
  virtual result<void> oleDrop(hwnd_t w, const std::string& folder, const std::vector<std::string>& paths, int32_t x,
                               int32_t y, bool relative) = 0;
  virtual void dropFiles(hwnd_t w, const std::string& batch, const std::vector<std::string>& files, int32_t x,
                         int32_t y, bool relative) = 0;
};

// Stands in while game mode, the file drops and drags and the stream's
// capture hints are not part of this program: no game, no drag, and a drag
// out of a window finds nothing to carry.
class windowOpNeighboursNotBuilt : public windowOpNeighbours {
 public:
  bool gamePaused() override { return false; }
  void hintInteractiveWindow(hwnd_t) override {}
  bool oleDragRunning() override { return false; }
  void dragOut(windowOpSession& s, uint64_t token, hwnd_t w) override;
  std::vector<std::string> dragOutPaths(const std::string&) override { return {}; }
  result<void> oleDrop(hwnd_t, const std::string&, const std::vector<std::string>&, int32_t, int32_t, bool) override;
  void dropFiles(hwnd_t, const std::string&, const std::vector<std::string>&, int32_t, int32_t, bool) override {}
};

// The drag-out answer that carries nothing.
std::string emptyDragOutReply(uint64_t token, hwnd_t w);

// The desktop the operations act on.
struct windowKit {
  windowScanner& scan;
  windowActions& act;
  windowFacts& facts() const { return scan.facts(); }
};

// The visible frame of a visible window at least 2 × 2 pixels.
std::optional<winRect> visibleFrame(windowFacts& f, hwnd_t w);
// The foreground window is a popup of w: owned by it, or its process's menu
// or no-activate / tool popup.
bool capturePopupOf(windowFacts& f, hwnd_t fg, hwnd_t w);
bool acceptsWindowInput(windowFacts& f, hwnd_t w);

struct titleHit {
  bool drag = false;
  bool close = false;
};
titleHit hitWindowTitle(windowKit& k, hwnd_t w, int32_t x, int32_t y);

void focusWindow(windowKit& k, hwnd_t w);
void restoreWindow(windowKit& k, hwnd_t w);
bool restoreAppWindow(windowKit& k, const std::string& match);
void openFileExplorer(windowKit& k);

// One session's window operations.
class windowOperator {
 public:
  windowOperator(windowOpSession& s, windowKit kit, windowOpNeighbours& n, topmostFile& file, Clock& clock);
  ~windowOperator();
  windowOperator(const windowOperator&) = delete;
  windowOperator& operator=(const windowOperator&) = delete;

  // A 'G' payload: queued or applied at once.
  void windowOp(std::string_view payload);
  void queueWindowOp(winOp op);
  void applyWindowOp(const winOp& op);
  // A 'K' payload: false when the key must be dropped.
  bool routeWindowKey(std::string_view payload);
  // A 'B' payload, its position rewritten for the window: false when the
  // click must be dropped.
  bool placeWindowClick(std::string& payload);

  windowOpQueue& windowOps() { return queue_; }
  // Waits until the queue is idle or d has passed.
  void settle(std::chrono::milliseconds d) { queue_.settle(d, clock_); }
  topKeeper& top() { return top_; }
  // For tests: waits for the tasks the operations started.
  void waitTasks() { tasks_.wait(); }

 private:
  void work(std::stop_token own);

  windowOpSession& s_;
  windowKit k_;
  windowOpNeighbours& n_;
  Clock& clock_;
  topKeeper top_;
  windowOpQueue queue_;
  std::once_flag started_;
  std::jthread worker_;
  taskGroup tasks_;
};

}  // namespace kv
