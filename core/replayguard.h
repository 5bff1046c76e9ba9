// Remembers the signatures of the paired Mac's requests for as long as their
// time window lasts, so that one read off the network cannot be used again:
// not from another address, not through the fast link with a forged source,
// not after the agent restarts and not into the sign-in host.
//
// A signature is used once, whoever sends it. The Mac signs some routes per
// second and sends several requests (window streams, the files of one drop)
// in the same second; those are told apart by the request's own unsigned
// fields (window, batch, name, path), never by the address they came from.
// Reads that change nothing when repeated (the info poll) may come again.
//
// What the guard lets through is appended to a small file of its own, and
// read back at start together with the files of the PC's other processes
// that serve the Mac, so no process starts with a blank memory.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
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

class replayGuard {
 public:
  // What check says of a request.
  enum class use {
    first,    // never seen: now remembered
    again,    // seen before, and the route lets it repeat (it must then change nothing)
    refused,  // seen before, or too old to tell
  };

  // The table holds at most maxEntries live signatures. The files are read
  // at the first check (their expired entries dropped, the own file
  // rewritten with what is still live).
  explicit replayGuard(std::size_t maxEntries = 16384, replayFiles files = {});

  // The request signed sig under label at ts, told apart from others signed
  // alike by fields, whose time window (window seconds either way) lets it
  // pass until ts + window, checked at now. When the table is full the
  // entry signed earliest goes, and from then on anything unknown signed no
  // later than it is refused: memory stays bounded and nothing forgotten can
  // pass again.
  use check(std::string_view label, std::string_view sig, std::string_view fields, long long ts, long long window,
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

  // One record of the file: the key's digest, the signed time and the end
  // of its window, little-endian. A record with an all-zero digest carries
  // the floor (the signed time of the newest entry dropped while live).
  static constexpr std::size_t recordSize = 32;
  using digest = std::array<unsigned char, 16>;

 private:
  struct entry {
    long long ts = 0;
    long long until = 0;
  };
  struct fileSeen {
    std::filesystem::path path;
    long long size = -1;
    long long stamp = 0;
  };
  void dropExpired(long long now);
  // Adds a live entry (making room); false when the floor refuses it.
  bool insert(const digest& d, long long ts, long long until);
  void raiseFloor(long long ts, long long until);
  void loadRecords(std::string_view bytes, long long now);
  // The other processes' files as they stand now (size, time): read without
  // any lock, as their paths never change.
  std::vector<std::pair<long long, long long>> stampOthers() const;
  // Reloads each other file whose stamp moved; under mu_.
  void refreshOthers(const std::vector<std::pair<long long, long long>>& stamps, long long now);
  std::string snapshotRecords() const;
  void persist(const digest& d, long long ts, long long until);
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
  std::atomic<bool> loaded_{false};
  onceLog fileLog_{"replay guard: "};
};

}  // namespace kv
