// One Mac window shown on this PC: the records its tasks share, and the
// small interfaces the viewer reaches its neighbours through.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/tasks.h"
#include "core/app.h"

namespace kv {

class httpDuplex;
struct macCipher;

// A pointer that is swapped and read whole from several threads.
template <class T>
class swappedPtr {
 public:
  std::shared_ptr<T> load() const {
    std::lock_guard lk(mu_);
    return p_;
  }
  std::shared_ptr<T> exchange(std::shared_ptr<T> p) {
    std::lock_guard lk(mu_);
    p_.swap(p);
    return p;
  }
  void store(std::shared_ptr<T> p) { exchange(std::move(p)); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

struct macRect {
  int32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const macRect&) const = default;
};

struct macSize {
  int32_t w = 0, h = 0;
  bool operator==(const macSize&) const = default;
};

// Left, top, right, bottom.
struct macBox {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
  bool operator==(const macBox&) const = default;
};

// One decoded Mac picture.
struct macBitmap {
  macRect bounds;  // the Mac window's frame in Mac points
  macRect lights;  // where the Mac's window buttons lie, in Mac points; all zero when not sent
  // The area (picture pixels, both ends inclusive) that hides the Mac's own
  // buttons; all zero when there is none.
  int32_t cover[4] = {0, 0, 0, 0};
  std::array<int32_t, 3> light{};  // x centres of the drawn buttons
  int32_t lightY = 0;
  int32_t lightR = 0;  // 0: no buttons
  int32_t radius = 0;  // corner radius in picture pixels
  bool cornersFilled = false;
  std::vector<uint8_t> pixels;  // B, G, R, A, rows top first
  int32_t w = 0, h = 0, stride = 0;
  steadyTime decodedAt{};
  int64_t decodedUnixMs = 0;  // decodedAt on the wall clock
  int64_t capturedMs = 0;     // the Mac's capture time, Unix ms; 0 when not sent
  int64_t waitedUs = 0;
  int64_t encodeUs = 0;
};

// The Mac's alpha mask of the window's top-left corner.
struct macCorner {
  int32_t n = 0;  // side of the square mask, 0..512
  int32_t w = 0;  // window width the mask belongs to, in the mask's units
  std::string a;  // n × n alpha bytes, row-major
};

// One frame as read, still sealed.
struct macPacket {
  std::string data;
  steadyTime at{};
  int64_t atUnixMs = 0;
};

// One input record: the kind, then four numbers.
struct macInputRecord {
  std::array<int32_t, 5> v{};
  int32_t kind() const { return v[0]; }
  bool operator==(const macInputRecord&) const = default;
};

struct macStats {
  std::atomic<int64_t> received{0}, decoded{0}, dropped{0}, painted{0}, bytes{0}, decodeUs{0}, paintWaitUs{0},
      macWaitUs{0}, macEncodeUs{0}, transitMs{0}, skipped{0}, stalls{0}, maxGapUs{0}, macGaps{0};
};

using macWindowHandle = uintptr_t;

struct macViewer {
  macViewer() : input(256) {}
  swappedPtr<macBitmap> picture;
  swappedPtr<macPacket> latest;
  wakeup wake;     // reader to decoder
  wakeup present;  // queue to presenter
  macStats stats;
  // Ends the viewer's context: the request and every task.
  void cancel();
  std::stop_token done() const { return ctx.get_token(); }
  boundedQueue<macInputRecord> input;
  std::string app;
  std::string icon;  // raw bytes
  swappedPtr<macCorner> corner;

  std::mutex queueMu;
  std::deque<std::shared_ptr<macBitmap>> queue;  // guarded by queueMu
  int64_t offsetMs = 0;                          // presenter only, from here down
  steadyTime offsetAt{};
  steadyTime lastShown{};
  int64_t lastCaptured = 0;  // decoder only

  // Window state, on the window thread but for what the presenter's
  // macResized reads and writes too (under reqMu or atomic).
  double k = 1;        // PC pixels per Mac point, fixed at creation
  int32_t margin = 0;  // the shadow band on each side of the content
  std::atomic<bool> sizing{false};
  std::mutex reqMu;
  macSize req;           // guarded by reqMu, from here...
  steadyTime reqAt{};    // when req was asked for; zero: never
  steadyTime sentReq{};  // when a size request last went out
  macSize minPt, maxPt;  // ...to here; 0: not known
  std::atomic<int32_t> scaleSent{0}, scaleSentY{0};
  bool closing = false;
  std::atomic<bool> zoomedOn{false};
  macBox zoomFrom;  // the window before zooming

  // Input state (window thread only).
  uint16_t highSurrogate = 0;
  bool dragPending = false;
  int32_t dragFrom[2] = {0, 0};
  macInputRecord dragDown;
  steadyTime lastTitleDown{};
  std::atomic<bool> hoverLights{false};  // read by the presenter when it draws
  int32_t pressedLight = -1;             // the drawn button a left press started on

  // What the tasks share besides.
  std::string id;  // the window id text as the caller gave it
  std::atomic<macWindowHandle> hwnd{0};
  std::atomic<bool> duplex{false};
  // The request, set once while opening; a cancel before it ends it at once.
  void setLink(std::shared_ptr<httpDuplex> l);
  std::shared_ptr<httpDuplex> link;
  std::shared_ptr<macCipher> cipher;
  std::string pairKey;

  // Appends a decoded picture, the oldest going when 3 wait already.
  void enqueue(std::shared_ptr<macBitmap> p);

 private:
  std::mutex linkMu_;
  std::stop_source ctx;
};

// ---- Neighbours.

// The paired computer as the viewer sees it.
class macPeerLink {
 public:
  virtual ~macPeerLink() = default;
  virtual appSnapshot snapshot() = 0;
  // Gives up after timeout.
  virtual result<std::string> requestPeer(const std::string& kind, const json& value, bool mayQueue,
                                          std::chrono::milliseconds timeout) = 0;
};

// The App itself.
class appMacPeer final : public macPeerLink {
 public:
  explicit appMacPeer(App& app) : app_(app) {}
  appSnapshot snapshot() override { return app_.snapshot(); }
  result<std::string> requestPeer(const std::string& kind, const json& value, bool mayQueue,
                                  std::chrono::milliseconds timeout) override {
    return app_.requestPeer(kind, value, mayQueue, timeout);
  }

 private:
  App& app_;
};

// Whether streaming is paused for a game.
class macGameMode {
 public:
  virtual ~macGameMode() = default;
  virtual bool gamePaused() = 0;
};

class noMacGameMode final : public macGameMode {
 public:
  bool gamePaused() override { return false; }
};

// The viewer's window on this PC, one thread per window.
class macWindowSystem {
 public:
  virtual ~macWindowSystem() = default;
  // Starts the window thread for v, showing its picture under title, and
  // answers the window's handle once it exists (0 when it could not be
  // made). ended runs on the window thread when the window is gone.
  virtual macWindowHandle openWindow(const std::shared_ptr<macViewer>& v, const std::string& title,
                                     std::function<void()> ended) = 0;
  // The stream ended: the window closes itself.
  virtual void postDestroy(macWindowHandle h) = 0;
  // Queues the first scale record on v's input.
  virtual void sendScale(macViewer& v, macWindowHandle h) = 0;
  // The Mac window's size in points changed.
  virtual void macResized(macViewer& v, macWindowHandle h) = 0;
  // Draws v's picture.
  virtual void compose(macViewer& v, macWindowHandle h) = 0;
  // The Mac's pointer shape (PNG bytes) with its hot spot.
  virtual void setCursor(macViewer& v, const std::string& png, int32_t hx, int32_t hy) = 0;
};

class macWindowsNotBuilt final : public macWindowSystem {
 public:
  macWindowHandle openWindow(const std::shared_ptr<macViewer>&, const std::string&, std::function<void()>) override {
    return 0;
  }
  void postDestroy(macWindowHandle) override {}
  void sendScale(macViewer&, macWindowHandle) override {}
  void macResized(macViewer&, macWindowHandle) override {}
  void compose(macViewer&, macWindowHandle) override {}
  void setCursor(macViewer&, const std::string&, int32_t, int32_t) override {}
};

// The desktop compositor's frame clock.
class frameClock {
 public:
  virtual ~frameClock() = default;
  // Waits for the compositor's next frame.
  virtual result<void> nextFrame() = 0;
};

// No desktop compositor to wait on: an error at once, and the presenter
// sleeps instead.
class frameClockNotBuilt final : public frameClock {
 public:
  result<void> nextFrame() override { return fail("no desktop compositor"); }
};

// DwmFlush on Windows; elsewhere frameClockNotBuilt.
std::shared_ptr<frameClock> systemFrameClock();

}  // namespace kv
