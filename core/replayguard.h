// Remembers the signatures of the paired Mac's requests for as long as their
// time window lasts, so one read off the network cannot be sent again from
// another address. The same signature may come again from the address that
// first used it: the Mac signs some routes per second and sends several
// requests (window streams, drop uploads) in the same second.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace kv {

class replayGuard {
 public:
  // What check says of a signature.
  enum class use {
    first,    // never seen: now remembered for this address
    again,    // seen before, from this same address
    refused,  // seen from another address, or too old to tell
  };

  explicit replayGuard(std::size_t maxEntries = 16384) : max_(maxEntries) {}

  // The signature sig of a request signed at ts, whose time window (window
  // seconds either way) makes it pass until ts + window, from the address
  // from, checked at now. When the table is full the entry signed earliest
  // goes, and from then on an unknown signature signed no later than it is
  // refused: memory stays bounded and nothing forgotten can pass again.
  use check(std::string_view label, std::string_view sig, long long ts, long long window, const std::string& from,
            long long now);

  // For items the Mac sends in order (clipboard text, pictures): true when
  // ts is no older than the newest one of that kind let through so far, which
  // it then becomes.
  bool newest(std::string_view kind, long long ts);

  std::size_t size() const;
  // A rough figure of the memory the table holds, in bytes.
  std::size_t bytesHeld() const;

 private:
  struct entry {
    std::string from;
    long long ts = 0;
    long long until = 0;
  };
  void dropExpired(long long now);

  const std::size_t max_;
  mutable std::mutex mu_;
  std::map<std::string, entry, std::less<>> seen_;  // by label and signature
  // (signed time, key) oldest first, and (end of window, key); the keys
  // point into seen_, whose nodes stay where they are.
  std::set<std::pair<long long, const std::string*>> byTS_;
  std::set<std::pair<long long, const std::string*>> byUntil_;
  long long floor_ = 0;  // signed time of the newest entry dropped while still live
  bool dropped_ = false;
  std::map<std::string, long long, std::less<>> newest_;
};

}  // namespace kv
