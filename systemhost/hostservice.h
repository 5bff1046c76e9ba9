// The SYSTEM host's work behind each command, over the desktop and process
// facilities of the system it runs on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "base/tasks.h"
#include "systemhost/hostproto.h"

namespace kv {

// A process opened to be ended, asked about through the one handle.
class killTarget {
 public:
  virtual ~killTarget() = default;
  virtual std::optional<uint32_t> session() = 0;
  virtual std::string userSid() = 0;  // "" when unknown
  // Critical to the system (ending it stops Windows); true when unknown.
  virtual bool critical() = 0;
  virtual std::string imagePath() = 0;  // "" when unknown
  virtual bool terminate() = 0;         // exit code 1
};

// The calling thread's desktop while it acts on the input desktop; the
// destructor gives the thread its own back.
class desktopBinding {
 public:
  virtual ~desktopBinding() = default;
  // Moves the thread to the input desktop when that changed; the step that
  // failed when it could not (the thread stays where it was).
  virtual result<void> follow() = 0;
};

class hostDesktop {
 public:
  virtual ~hostDesktop() = default;
  // The name of the desktop that receives input, or the step that failed.
  virtual result<std::string> inputDesktopName() = 0;
  virtual std::unique_ptr<desktopBinding> bindThread() = 0;
  // On the thread's desktop, placed after `after` in the order (0 the top,
  // 1 the bottom, -1 topmost, -2 not topmost, else a window's handle).
  virtual bool setWindowPos(int64_t hwnd, int64_t after, int x, int y, int w, int h, unsigned flags) = 0;
  // False when the handle names no window.
  virtual bool showWindow(int64_t hwnd, int cmd) = 0;
  virtual uint32_t consoleSession() = 0;  // 0xFFFFFFFF with none
  // The SID of the user signed in to the session; "" with none.
  virtual std::string sessionUserSid(uint32_t session) = 0;
  // Opened for ending and querying; nothing when it cannot be.
  virtual std::unique_ptr<killTarget> openForKill(uint32_t pid) = 0;
};

// What the stream host lends the SYSTEM host: its framing, its injector and
// its encoder arguments (agent/ hands them in).
class hostStreamParts {
 public:
  virtual ~hostStreamParts() = default;
  // One framed message: type and payload; a length above maxLen fails.
  virtual result<std::pair<char, std::string>> readMessage(netConn& c, size_t maxLen) = 0;
  virtual void applyInput(char type, std::string_view payload) = 0;
  virtual void releaseAllKeys() = 0;
  virtual std::vector<std::string> desktopEncoderArgs(std::string_view encoder, int fps, int kbps, bool windowMode) = 0;
  // The encoder's process gets the stream's priority.
  virtual void boostPID(int pid) = 0;
};

// No stream host: no input is read or applied, and the encoder is started
// with no arguments of ours at its usual priority.
class hostStreamPartsNotBuilt final : public hostStreamParts {
 public:
  result<std::pair<char, std::string>> readMessage(netConn&, size_t) override {
    return fail("no input framing in this build");
  }
  void applyInput(char, std::string_view) override {}
  void releaseAllKeys() override {}
  std::vector<std::string> desktopEncoderArgs(std::string_view, int, int, bool) override { return {}; }
  void boostPID(int) override {}
};

// Starts program hidden on the given desktop ("winsta0\default"), its
// standard output a pipe with a 1 MiB buffer, its error output the file
// (created afresh). One start at a time in the process.
result<process> startOnDesktop(const std::string& program, const std::vector<std::string>& args,
                               const std::string& desktop, const std::filesystem::path& errFile);

class hostService final : public hostHandlers {
 public:
  struct deps {
    std::shared_ptr<hostDesktop> desktop;
    std::shared_ptr<hostStreamParts> parts = std::make_shared<hostStreamPartsNotBuilt>();
    std::filesystem::path ffmpeg;   // "ffmpeg.exe" beside our own executable
    std::filesystem::path dataDir;  // the capture logs
  };
  explicit hostService(deps d, Clock& clock) : d_(std::move(d)), clock_(clock) {}

  // "" when it cannot be read (the reason is logged once).
  std::string inputDesktopName() override;
  void hostInput(bufferedConn& c) override;
  void hostVideo(bufferedConn& c, const std::string& encoder, int fps, int kbps) override;
  bool hostWindowOp(const std::vector<std::string>& fields) override;
  bool hostKill(const std::string& pid, const std::string& exe) override;
  // The boot keeper's registrations (agent/ hands them in); false without.
  bool hostSaveAgent(const std::string& payload, const std::string& remote, const std::string& local) override {
    return saveAgent ? saveAgent(payload, remote, local) : false;
  }
  std::function<bool(const std::string& payload, const std::string& remote, const std::string& local)> saveAgent;

 private:
  // Follows the input desktop; a failure is logged once until it changes.
  void follow(desktopBinding& b);
  // Logs `now` when it differs from the last failure of its kind; "" (a
  // success) forgets that.
  void noteFailure(std::string& last, const std::string& now);

  deps d_;
  Clock& clock_;
  std::mutex failMu_;
  std::string followErr_, desktopErr_;  // guarded by failMu_
};

}  // namespace kv
