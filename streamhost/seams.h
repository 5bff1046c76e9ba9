// What the stream host needs of its neighbours and of its own parts that
// come later, each as a small interface. A "notBuilt" class answers for
// each piece that does not exist yet; agent/ hands in the real ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/net.h"
#include "streamhost/encoderplan.h"

namespace kv {

class streamSession;

// ---- App windows and desktop.

// The session's window operations, as the reader waits for them.
class sessionWindowOps {
 public:
  virtual ~sessionWindowOps() = default;
  // Waits until the queue is empty and its worker idle, or d has passed.
  virtual void settle(std::chrono::milliseconds d) = 0;
};

class appWindowServices {
 public:
  virtual ~appWindowServices() = default;
  // The X-TQ-App text as an app match; empty for a whole-desktop stream.
  virtual std::string appModeMatch(std::string_view header) = 0;
  // "relative", "absolute" or "" (no natively streamed game).
  virtual std::string nativeGame(std::string_view exe) = 0;
  // Whether exe (lower case) begins with one of match's ","-separated entries.
  virtual bool matchesAny(std::string_view exe, std::string_view match) = 0;
  // The foreground window and its exe when that is a native game.
  virtual std::pair<uint64_t, std::string> foregroundGame() = 0;
  virtual uint64_t gameCaptureTarget() = 0;
  // Game mode is on: new streams are refused.
  virtual bool gamePaused() = 0;
  virtual void hideTaskbar() = 0;
  virtual void restoreTaskbar() = 0;
  virtual std::shared_ptr<sessionWindowOps> newWindowOps(streamSession& s) = 0;
  // The app stream's window-list task; runs until the session's done.
  virtual void appWatcher(std::shared_ptr<streamSession> s, const std::string& match, const std::string& inset,
                          bool reconnect) = 0;
  // A "G" payload, on the reader's task.
  virtual void windowOp(streamSession& s, std::string_view payload) = 0;
  // A "B" payload: false refuses it; an accepted 18-byte one has had its
  // position rewritten to the virtual screen.
  virtual bool placeWindowClick(streamSession& s, std::string& payload) = 0;
  // A "K" payload: false drops it.
  virtual bool routeWindowKey(streamSession& s, std::string_view payload) = 0;
  // The window is in front or owns the foreground window.
  virtual bool isFrontWindow(uint64_t hwnd) = 0;
};

// Without window management: app matches are read, nothing is listed,
// operated or hidden, and every click and key passes unchanged.
class appWindowsNotBuilt : public appWindowServices {
 public:
  std::string appModeMatch(std::string_view header) override;
  std::string nativeGame(std::string_view) override { return ""; }
  bool matchesAny(std::string_view exe, std::string_view match) override;
  std::pair<uint64_t, std::string> foregroundGame() override { return {0, ""}; }
  uint64_t gameCaptureTarget() override { return 0; }
  bool gamePaused() override { return false; }
  void hideTaskbar() override {}
  void restoreTaskbar() override {}
  std::shared_ptr<sessionWindowOps> newWindowOps(streamSession&) override;
  void appWatcher(std::shared_ptr<streamSession>, const std::string&, const std::string&, bool) override {}
  void windowOp(streamSession&, std::string_view) override {}
  bool placeWindowClick(streamSession&, std::string&) override { return true; }
  bool routeWindowKey(streamSession&, std::string_view) override { return true; }
  bool isFrontWindow(uint64_t) override { return false; }
};

// ---- Desktop bridge.

class dragState {
 public:
  virtual ~dragState() = default;
  // An OLE drag (a Mac drop or a drag-out) runs now.
  virtual bool oleDragRunning() = 0;
};

class dragStateNotBuilt : public dragState {
 public:
  bool oleDragRunning() override { return false; }
};

// ---- System host and displays.

// The SYSTEM host's input stream.
struct hostInput {
  std::unique_ptr<netConn> conn;
  bool takesX = false;  // the host translates nothing: send "X", not "K"
};

// A command the SYSTEM host said "ok" to; what it streams follows on conn.
struct hostChannel {
  std::unique_ptr<netConn> conn;
  std::string buffered;  // bytes read past the reply line, ahead of conn's
  std::string reply;     // the reply after "ok", trimmed
};

// The virtual display's device, when there is one.
struct virtualDisplayDevice {
  std::string name;
  bool attached = false;  // part of the desktop now
};

class systemHostServices {
 public:
  virtual ~systemHostServices() = default;
  // The sign-in host serves whole-desktop streams only.
  virtual bool signInMode() = 0;
  virtual bool preferLocalDisplay() = 0;
  // The virtual display's lock and mode are the display code's own; the
  // stream's wanted size comes in here.
  virtual result<void> enterVirtualDisplay(int width, int height, int rate) = 0;
  virtual result<void> enterMirror() = 0;
  virtual void leaveVirtualDisplay() = 0;
  virtual void updateWindowCursor() = 0;
  // The foreground window, or the one under the pointer, runs elevated.
  virtual bool elevatedTarget() = 0;
  // Empty when no SYSTEM host is installed.
  virtual std::string hostToken() = 0;
  virtual std::optional<hostInput> connectHelper() = 0;
  // One command line to the SYSTEM host; its refusal or silence as the error.
  virtual result<hostChannel> dialHost(const std::string& command) = 0;
  virtual std::optional<virtualDisplayDevice> findVirtualDisplay() = 0;
};

// No SYSTEM host and no virtual display: the PC's own screen stays.
class systemHostNotBuilt : public systemHostServices {
 public:
  bool signInMode() override { return false; }
  bool preferLocalDisplay() override { return true; }
  result<void> enterVirtualDisplay(int, int, int) override { return fail("no virtual display in this build"); }
  result<void> enterMirror() override { return fail("couldn’t turn on mirroring"); }
  void leaveVirtualDisplay() override {}
  void updateWindowCursor() override {}
  bool elevatedTarget() override { return false; }
  std::string hostToken() override { return ""; }
  std::optional<hostInput> connectHelper() override { return std::nullopt; }
  result<hostChannel> dialHost(const std::string&) override { return fail("system host not installed"); }
  std::optional<virtualDisplayDevice> findVirtualDisplay() override { return std::nullopt; }
};

// ---- The stream host's own producers.

// The whole-desktop encoder: "H" and "V" messages on the session until it
// ends (and then it closes the session).
class desktopVideo {
 public:
  virtual ~desktopVideo() = default;
  virtual void video(std::shared_ptr<streamSession> s, const std::string& ffmpeg, int fps, int kbps) = 0;
};

// One window's own stream, on a connection already answered with 200.
class windowStreamer {
 public:
  virtual ~windowStreamer() = default;
  virtual void hWindowStream(std::unique_ptr<netConn> conn, uint64_t hwnd, int fps, int kbps, bool fullChroma) = 0;
  // The agent is stopping: every window stream ends.
  virtual void closeAll() {}
};

// What a single-window stream reads of the desktop and the streams around it.
class windowStreamFacts {
 public:
  virtual ~windowStreamFacts() = default;
  // The executable behind the window; "" when unknown.
  virtual std::string windowProcess(uint64_t w) = 0;
  // The adapters an encoder may run on.
  virtual std::vector<gpuAdapter> gpuAdapters() = 0;
  // Free commit headroom in MB; 0 when unknown, counted as short.
  virtual int64_t commitFreeMB() = 0;
  // The window the Mac last brought to the front in the focused app stream (0: none).
  virtual uint64_t macFocusWindow() = 0;
  // App streams open now.
  virtual int windowModeSessions() = 0;
};

// Nothing known: no executable, no adapter, no headroom, no focus and no
// app streams.
class windowStreamFactsNotBuilt final : public windowStreamFacts {
 public:
  std::string windowProcess(uint64_t) override { return ""; }
  std::vector<gpuAdapter> gpuAdapters() override { return {}; }
  int64_t commitFreeMB() override { return 0; }
  uint64_t macFocusWindow() override { return 0; }
  int windowModeSessions() override { return 0; }
};

// Sound ("S" and "A") for a session; runs until the session's done.
class soundSource {
 public:
  virtual ~soundSource() = default;
  virtual void audio(std::shared_ptr<streamSession> s, const std::string& match) = 0;
};

// Cursor shapes ("C" and "I"); runs until the session's done.
class cursorSource {
 public:
  virtual ~cursorSource() = default;
  virtual void cursorWatcher(std::shared_ptr<streamSession> s) = 0;
};

// The window list of the tray and notification pseudo-apps.
class centerWindows {
 public:
  virtual ~centerWindows() = default;
  virtual void centerWatcher(std::shared_ptr<streamSession> s, bool notices) = 0;
};

// The link budget: bandwidth probe, QoS marking, the process-wide send pace
// and the sent-byte count.
class linkPacer {
 public:
  virtual ~linkPacer() = default;
  virtual int autoBitrate(netConn& c) = 0;
  virtual void markVideo(netConn& c) = 0;
  virtual void throttleWait(size_t bytes) = 0;
  virtual void noteSent(size_t bytes) = 0;
  // A window encoder threw its video backlog away.
  virtual void noteDrop() {}
};

// Where ffmpeg is; empty when there is none.
class mediaTool {
 public:
  virtual ~mediaTool() = default;
  virtual std::string ffmpegPath() = 0;
  // The program's own copy is in place (not only some other ffmpeg).
  virtual bool ownFFmpegReady() { return false; }
};

class desktopVideoNotBuilt : public desktopVideo {
 public:
  void video(std::shared_ptr<streamSession>, const std::string&, int, int) override;
};
class windowStreamerNotBuilt : public windowStreamer {
 public:
  void hWindowStream(std::unique_ptr<netConn> conn, uint64_t, int, int, bool) override;
};
class soundNotBuilt : public soundSource {
 public:
  void audio(std::shared_ptr<streamSession>, const std::string&) override {}
};
class cursorNotBuilt : public cursorSource {
 public:
  void cursorWatcher(std::shared_ptr<streamSession>) override {}
};
class centerWindowsNotBuilt : public centerWindows {
 public:
  void centerWatcher(std::shared_ptr<streamSession>, bool) override {}
};
// No probe (the default bit rate), no marking, no pace.
class linkPacerNotBuilt : public linkPacer {
 public:
  int autoBitrate(netConn&) override { return 30000; }
  void markVideo(netConn&) override {}
  void throttleWait(size_t) override {}
  void noteSent(size_t) override {}
};
class mediaToolNotBuilt : public mediaTool {
 public:
  std::string ffmpegPath() override { return ""; }
};

}  // namespace kv
