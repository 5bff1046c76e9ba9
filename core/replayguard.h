// Remembers the signatures of the paired Mac's requests for as long as their
// time window lasts, so that one read off the network cannot be used again:
// not from another address, not through the fast link with a forged source,
// not after the agent restarts and not into the sign-in host.
//
// A signature (its route label and the signature itself, never a field the
// Mac leaves unsigned) is bound to the place of its first use: the TCP
// source address, or the one fast-link conversation it came on. The Mac
// signs whole seconds, so its identical and parallel requests (volume
// steps, several streams or the files of one drop at once, a retry) are
// normal: the same signature passes again from that place only, for a short
// time after its first use and inside its window, a bounded number of
// times. From anywhere else, or later, it is refused, whatever the unsigned
// fields say. Reads that change nothing when repeated (the info poll) may
// come again from anywhere.
//
// What it cannot tell: a device that can both read and inject into the
// Mac's own TCP connection or KCP conversation (or takes over the Mac's
// address while the reuse time lasts) is the Mac as far as the guard can
// see. A signature covers only what the protocol signs.
//
// What the guard lets through is appended to a small file of its own, and
// read back at start together with the files of the PC's other processes
// that serve the Mac, so no process starts with a blank memory. A
// conversation ends with the process that served it: read back, it is a
// place nothing comes from again.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/logonce.h"

namespace kv {

// Where a guard keeps what it has let through between runs.
struct replayFiles {
  std::filesystem::path own;                  // appended to and compacted; empty: memory only
  std::vector<std::filesystem::path> others;  // other processes' files, only read
};

// The file name of the agent's guard in the settings folder.
inline constexpr std::string_view replayFileName = "replays.bin";

// Where a request came from, as the guard compares places.
struct replayPlace {
  enum class kind : std::uint8_t {
    nowhere = 0,       // the same as no place: queued copies, sealed texts, another run's conversations
    address = 1,       // a TCP source address
    conversation = 2,  // one fast-link conversation of this process
  };
  kind k = kind::nowhere;
  std::array<unsigned char, 16> addr{};  // IPv6, an IPv4 address mapped (::ffff:a.b.c.d)
  std::uint16_t port = 0;                // conversation: its datagrams' source port,
  std::uint32_t conv = 0;                // its KCP conversation id
  std::uint64_t serial = 0;              // and which of this process's conversations it is

  static replayPlace address(const std::array<unsigned char, 16>& a) { return {kind::address, a}; }
  bool same(const replayPlace& o) const {
    return k != kind::nowhere && k == o.k && addr == o.addr && port == o.port && conv == o.conv && serial == o.serial;
  }
};

class replayGuard {
 public:
  // What check says of a request.
  enum class use {
    first,    // never seen: now remembered with its place
    again,    // seen before, and let through again (a repeatable read, or the same place soon after)
    refused,  // seen elsewhere, too long ago, too often, or too old to tell
  };

  // After its first use a signature passes again from the same place for
  // this long (never past its window), at most maxUses times in all (the
  // files of one large drop may all go in one second).
  static constexpr long long reuseSeconds = 30;
  static constexpr unsigned maxUses = 1024;

  // The table holds at most maxEntries live signatures. The files are read
  // at the first check (their expired entries dropped, the own file
  // rewritten with what is still live).
  explicit replayGuard(std::size_t maxEntries = 16384, replayFiles files = {});

  // The request signed sig under label at ts, arriving from at, whose time
  // window (window seconds either way) lets it pass until ts + window,
  // checked at now. A repeatable one seen before is again from anywhere.
  // When the table is full the entry signed earliest goes, and from then on
  // anything unknown signed no later than it is refused: memory stays
  // bounded and nothing forgotten can pass again.
  use check(std::string_view label, std::string_view sig, const replayPlace& at, long long ts, long long window,
            long long now, bool repeatable = false);

  // For items the Mac sends in order (clipboard text, pictures): true when
  // ts is no older than the newest one of that kind let through so far, which
  // it then becomes.
  bool newest(std::string_view kind, long long ts);

  std::size_t size() const;
  // A rough figure of the memory the table holds, in bytes.
  std::size_t bytesHeld() const;
  // The own file's size in bytes now (0 when memory only).
  std::size_t bytesOnDisk() const;

  // One record of the file, little-endian: the key's digest, the signed
  // time, the end of its window, the time of first use, the place's
  // address, the uses so far and the place's kind (a conversation is
  // written as nowhere). A record with an all-zero digest carries the floor
  // (the signed time of the newest entry dropped while live); the file
  // begins with a record that names its layout.
  static constexpr std::size_t recordSize = 64;
  using digest = std::array<unsigned char, 16>;

 private:
  struct entry {
    long long ts = 0;
    long long until = 0;
    long long firstAt = 0;
    replayPlace at;
    unsigned uses = 1;
  };
  struct fileSeen {
    std::filesystem::path path;
    long long size = -1;
    long long stamp = 0;
  };
  void dropExpired(long long now);
  // Adds a live entry (making room), or merges one already known; false
  // when the floor refuses it.
  bool insert(const digest& d, const entry& e);
  void raiseFloor(long long ts, long long until);
  void loadRecords(std::string_view bytes, long long now);
  // The other processes' files as they stand now (size, time): read without
  // any lock, as their paths never change.
  std::vector<std::pair<long long, long long>> stampOthers() const;
  // Reloads each other file whose stamp moved; under mu_.
  void refreshOthers(const std::vector<std::pair<long long, long long>>& stamps, long long now);
  std::string snapshotRecords() const;
  void persist(const digest& d, const entry& e);
  // Reads the files the first time the guard is asked, at the asker's time.
  void ensureLoaded(long long now);

  const std::size_t max_;
  mutable std::mutex mu_;
  std::map<digest, entry> seen_;
  // (signed time, key) oldest first, and (end of window, key); the keys
  // point into seen_, whose nodes stay where they are.
  std::set<std::pair<long long, const digest*>> byTS_;
  std::set<std::pair<long long, const digest*>> byUntil_;
  long long floor_ = 0;       // signed time of the newest entry dropped while still live
  long long floorUntil_ = 0;  // when the floor no longer matters
  bool dropped_ = false;
  std::map<std::string, long long, std::less<>> newest_;
  std::vector<fileSeen> others_;

  // The own file: appends and the rewrite take turns under fileMu_ (taken
  // before mu_, never while holding it).
  std::filesystem::path own_;
  mutable std::mutex fileMu_;
  std::size_t records_ = 0;  // records in the own file
  bool headed_ = false;      // the own file begins with its layout record
  std::atomic<bool> loaded_{false};
  onceLog fileLog_{"replay guard: "};
};

}  // namespace kv
