// The Mac window stream client: opening a Mac window on this PC, and the
// tasks that move its pictures and input.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/error.h"
#include "base/taskgroup.h"
#include "base/tasks.h"
#include "macviewer/macdecode.h"
#include "macviewer/viewer.h"

namespace kv {

// What the viewers are handed; agent/ sets the system's frame clock and
// imaging decoder, and the pixel budget every viewer of the process shares.
struct macViewerNeeds {
  std::shared_ptr<macPeerLink> peer{};
  std::shared_ptr<macGameMode> game = std::make_shared<noMacGameMode>();
  std::shared_ptr<macWindowSystem> windows = std::make_shared<macWindowsNotBuilt>();
  std::shared_ptr<frameClock> frames = std::make_shared<frameClockNotBuilt>();
  Clock& clock;
  std::function<std::unique_ptr<wicDecoder>()> newDecoder = [] { return std::make_unique<wicDecoderNotBuilt>(); };
  std::chrono::milliseconds firstFrameWait{6000};
  // Viewers open or opening at once; a further one is refused.
  size_t maxViewers = 32;
  // Of one app, the most the Mac may open by itself ("open" records).
  size_t opensPerApp = 8;
  // What every viewer of the process may decode in a second, on clock.
  std::shared_ptr<macPixelBudget> pixels = std::make_shared<macPixelBudget>(macPixelsPerSecond, clock);
};

// How long one batch sent as a message may take: a stalled Mac costs input
// for that long, not for the message's usual 40 s.
inline constexpr std::chrono::milliseconds macInputTimeout{3000};

inline constexpr const char* macTooMany = "Too many Mac windows are open. Close one first";
inline constexpr const char* macAlreadyOpen = "This Mac window is already open";

// Every Mac window of this process. Its end cancels every viewer and waits
// for their tasks.
class macViewerHost {
 public:
  explicit macViewerHost(macViewerNeeds n);
  ~macViewerHost();
  macViewerHost(const macViewerHost&) = delete;
  macViewerHost& operator=(const macViewerHost&) = delete;

  // Opens the stream, waits for the first picture, makes the window and
  // starts the viewer's tasks. icon is standard Base64.
  result<void> openMacWindow(const std::string& id, const std::string& title, const std::string& app,
                             const std::string& icon);
  // Game mode: every viewer's request and tasks end, and its window closes.
  void cancelMacViewers();

  // macViewers: the viewers with a window, by handle.
  std::shared_ptr<macViewer> viewer(macWindowHandle h) const;
  size_t windows() const;

  struct state;

 private:
  std::shared_ptr<state> s_;
};

// The tasks, over one viewer (also driven by tests on their own).
void frameReader(macViewer& v, macWindowSystem& win, Clock& clock);
void inputSender(macViewer& v, macPeerLink& peer, const std::function<result<void>(std::string_view)>& write);
// A control record: pointer, corner mask and the request to open another
// window of the viewer's own app (handed to open, which runs it in a task
// of its own); a request for another app's window is dropped.
void applyControl(
    macViewer& v, macWindowSystem& win, std::string_view text, const std::function<bool(uint32_t id)>& shown,
    const std::function<void(std::string id, std::string title, std::string app, std::string icon)>& open);
// A decoded picture into the statistics and the queue.
void takePicture(macViewer& v, std::shared_ptr<macBitmap> b, const macPacket& from, steadyTime started, Clock& clock);

}  // namespace kv
