// The stream host's sessions as its neighbours see them: which one streams
// a game, holds the Mac's drag or has the Mac's focus, who owns the desktop
// and the sound, which windows have streams of their own, and the display
// the current stream asked for. The host
// keeps its session state here; agent/ makes it first and hands it to the
// host and to the neighbours that read it, so none of them needs the host.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "streamhost/registry.h"
#include "streamhost/session.h"

namespace kv {

// The virtual display the current stream asked for.
struct displayParams {
  int width = 0, height = 0, rate = 0;
  int requestedScale = 0;  // percent, 0 = none
  bool operator==(const displayParams&) const = default;
};

class streamView {
 public:
  streamView() = default;
  streamView(const streamView&) = delete;
  streamView& operator=(const streamView&) = delete;

  // The session that streams a natively streamed game, and whether s is it.
  std::shared_ptr<streamSession> gameStream() const { return gameStream_.get(); }
  bool isGameStream(const streamSession* s) const { return gameStream_.holds(s); }
  // A session holds the Mac's drag; the drag of s is over.
  bool dragging() const { return drag_.get() != nullptr; }
  void endDrag(const streamSession* s) { drag_.clearIf(s); }
  // The app stream the Mac's viewer has focus in; empty when none.
  std::shared_ptr<streamSession> focusedViewer() const { return focused_.get(); }
  // Whether s runs the desktop's encoder, and the whole PC's sound.
  bool ownsDesktop(const std::shared_ptr<streamSession>& s) { return registry_.ownsDesktop(s); }
  bool ownsAudio(const std::shared_ptr<streamSession>& s) { return registry_.ownsAudio(s); }
  // A session is open, and one is open under this key (the lower-case app match).
  bool hasCurrentStream() const { return registry_.current() != nullptr; }
  bool streaming(const std::string& key) const { return registry_.find(key) != nullptr; }
  // The window has a single-window stream now.
  bool windowStreamed(uint64_t w) const { return windowStreams_.contains(w); }
  // App streams open now.
  int windowModeSessions() const { return windowModeSessions_.load(); }
  // The virtual display the current stream asked for.
  displayParams streamDisplay() const;
  // Runs fn while app streams are open, with their count held still.
  void whileWindowMode(const std::function<void()>& fn);

  // What is still open: /v1/stream handlers, registered sessions,
  // single-window streams and app streams.
  struct openCounts {
    int handlers = 0;
    size_t sessions = 0;
    size_t windowStreams = 0;
    int windowModeSessions = 0;
  };
  openCounts open() const;

 private:
  friend class streamHost;

  // Windows that have a single-window stream now.
  class windowSet {
   public:
    // Adds w unless it is there already; false when it was.
    bool insert(uint64_t w);
    void erase(uint64_t w);
    bool contains(uint64_t w) const;
    size_t size() const;

   private:
    mutable std::mutex mu_;
    std::set<uint64_t> s_;
  };

  streamRegistry registry_;
  std::atomic<int> activeStreams_{0};
  std::atomic<int> windowModeSessions_{0};
  sessionRef focused_;
  sessionRef drag_;
  sessionRef gameStream_;
  windowSet windowStreams_;
  mutable std::mutex displayMu_;
  displayParams display_;
  std::mutex taskbarMu_;  // the window-mode count's changes and the taskbar's, together
};

}  // namespace kv
