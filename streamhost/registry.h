// The process-wide registry of live viewer sessions and its replacement
// rules, with the desktop and sound owners.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/account.h"

namespace kv {

class streamSession;

// The two pseudo-apps that stream the notification-area overflow and the
// notification flyout.
inline constexpr std::string_view trayKey = "__windows_tray__";
inline constexpr std::string_view noticesKey = "__windows_notices__";
bool isWindowsCenter(std::string_view match);

class streamRegistry {
 public:
  // Registers s under key (the empty key is the whole desktop): the whole
  // desktop replaces every session; any other key replaces the session of the
  // same key and the whole desktop. Gives the replaced sessions, which the
  // caller closes after this returns (closing may wait for an encoder).
  std::vector<std::shared_ptr<streamSession>> add(const std::string& key, const std::shared_ptr<streamSession>& s);

  struct leaving {
    size_t remaining = 0;
    uint64_t generation = 0;
  };
  // A session's teardown: its key goes only while it still maps to it, the
  // owners it holds are cleared, and current moves on.
  leaving remove(const std::string& key, const streamSession* s);

  // No session is registered and none registered since generation.
  bool emptySince(uint64_t generation) const;
  // With no desktop (sound) owner, s becomes it; whether s is the owner.
  bool ownsDesktop(const std::shared_ptr<streamSession>& s);
  bool ownsAudio(const std::shared_ptr<streamSession>& s);

  std::shared_ptr<streamSession> current() const;
  std::shared_ptr<streamSession> find(const std::string& key) const;
  // Every registered session (game mode closes them all).
  std::vector<std::shared_ptr<streamSession>> all() const;
  size_t size() const;
  uint64_t generation() const;
  // The number of registered sessions and the names of the open streams:
  // "Desktop" for the whole desktop, the app match for app streams, the
  // pseudo-apps left out.
  streamCount heartbeatStreams() const;

 private:
  bool owns(std::shared_ptr<streamSession>& owner, const std::shared_ptr<streamSession>& s);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<streamSession>> sessions_;
  std::shared_ptr<streamSession> current_, audioOwner_, desktopOwner_;
  uint64_t generation_ = 0;
};

}  // namespace kv
