#include "core/replayguard.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <system_error>

#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/logonce.h"

namespace kv {

namespace {

using digest = replayGuard::digest;

bool allZero(const digest& d) {
  return std::all_of(d.begin(), d.end(), [](unsigned char c) { return c == 0; });
}

// Only what is signed: the route's label and the signature.
digest keyOf(std::string_view label, std::string_view sig) {
  std::string text;
  text.reserve(label.size() + sig.size() + 1);
  text += label;
  text += '\0';
  text += sig;
  std::string h = sha256Raw(text);
  digest d{};
  std::memcpy(d.data(), h.data(), d.size());
  // The all-zero digest marks the floor record.
  if (allZero(d)) d[0] = 1;
  return d;
}

void put64(std::string& out, long long v) {
  auto u = static_cast<unsigned long long>(v);
  for (int i = 0; i < 8; i++) out += static_cast<char>((u >> (8 * i)) & 0xff);
}

long long get64(const unsigned char* p) {
  unsigned long long u = 0;
  for (int i = 7; i >= 0; i--) u = (u << 8) | p[i];
  return static_cast<long long>(u);
}

// The first record of a file in this layout. Each record's first half is
// a record of the layout before it (32 bytes: digest and times), whose
// reader skips the second halves as long expired.
constexpr std::string_view layoutMark = "kelvara-replay-2";
static_assert(layoutMark.size() == sizeof(digest));
constexpr std::size_t oldRecordSize = 32;

std::string record(const digest& d, long long ts, long long until, long long firstAt, const replayPlace& at,
                   unsigned uses) {
  std::string r(reinterpret_cast<const char*>(d.data()), d.size());
  put64(r, ts);
  put64(r, until);
  put64(r, firstAt);
  // Only an address is a place another run can be at again.
  const bool address = at.k == replayPlace::kind::address;
  if (address)
    r.append(reinterpret_cast<const char*>(at.addr.data()), at.addr.size());
  else
    r.append(at.addr.size(), '\0');
  r += static_cast<char>(uses & 0xff);
  r += static_cast<char>((uses >> 8) & 0xff);
  r += static_cast<char>(address ? replayPlace::kind::address : replayPlace::kind::nowhere);
  r.resize(replayGuard::recordSize, '\0');
  return r;
}

std::string layoutRecord() {
  std::string r(layoutMark);
  r.resize(replayGuard::recordSize, '\0');
  return r;
}

long long untilOf(long long ts, long long window) { return ts > LLONG_MAX - window ? LLONG_MAX : ts + window; }

long long distance(long long a, long long b) {
  if (a < b) std::swap(a, b);
  return b < 0 && a > LLONG_MAX + b ? LLONG_MAX : a - b;
}

// Each file holds at most twice the table before it is rewritten; a file
// larger than that (plus room for a floor) is not one of ours.
std::size_t fileLimit(std::size_t max) { return (2 * max + 64) * replayGuard::recordSize; }

long long stampOf(const std::filesystem::path& p, long long& size) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  if (ec) {
    size = -1;
    return 0;
  }
  size = static_cast<long long>(n);
  auto t = std::filesystem::last_write_time(p, ec);
  return ec ? 0 : static_cast<long long>(t.time_since_epoch().count());
}

}  // namespace

replayGuard::replayGuard(std::size_t maxEntries, replayFiles files) : max_(maxEntries), own_(std::move(files.own)) {
  for (auto& p : files.others) others_.push_back({std::move(p), -1, 0});
}

void replayGuard::dropExpired(long long now) {
  while (!byUntil_.empty() && byUntil_.begin()->first < now) {
    auto it = seen_.find(*byUntil_.begin()->second);
    byUntil_.erase(byUntil_.begin());
    byTS_.erase({it->second.ts, &it->first});
    seen_.erase(it);
  }
  if (dropped_ && floorUntil_ < now) {
    // Nothing signed no later than the floor can pass its window any more.
    dropped_ = false;
    floor_ = 0;
    floorUntil_ = 0;
  }
}

void replayGuard::raiseFloor(long long ts, long long until) {
  if (!dropped_ || ts > floor_) floor_ = ts;
  floorUntil_ = dropped_ ? std::max(floorUntil_, until) : until;
  dropped_ = true;
}

bool replayGuard::insert(const digest& d, const entry& e) {
  const long long ts = e.ts;
  if (auto known = seen_.find(d); known != seen_.end()) {
    // The same signature in another process's file: the earliest use, the
    // most uses, and no place at all when the two disagree.
    entry& k = known->second;
    if (!k.at.same(e.at)) k.at = replayPlace{};
    k.firstAt = std::min(k.firstAt, e.firstAt);
    k.uses = std::max(k.uses, e.uses);
    return true;
  }
  if (dropped_ && ts <= floor_) return false;
  if (max_ == 0) return false;
  while (seen_.size() >= max_) {
    auto oldest = byTS_.begin();
    auto it = seen_.find(*oldest->second);
    raiseFloor(oldest->first, it->second.until);
    byTS_.erase(oldest);
    byUntil_.erase({it->second.until, &it->first});
    seen_.erase(it);
    if (ts <= floor_) return false;
  }
  auto it = seen_.emplace(d, e).first;
  byTS_.insert({ts, &it->first});
  byUntil_.insert({e.until, &it->first});
  return true;
}

void replayGuard::loadRecords(std::string_view bytes, long long now) {
  // A file of the layout before places were kept was keyed otherwise: what
  // it holds is refused as the floor refuses it.
  const bool placed = bytes.starts_with(layoutMark);
  const std::size_t size = placed ? recordSize : oldRecordSize;
  // A torn last record (a crash in the middle of an append) is left out.
  for (std::size_t off = placed ? recordSize : 0; off + size <= bytes.size(); off += size) {
    auto p = reinterpret_cast<const unsigned char*>(bytes.data() + off);
    digest d;
    std::memcpy(d.data(), p, d.size());
    entry e;
    e.ts = get64(p + 16);
    e.until = get64(p + 24);
    if (e.until < now) continue;
    if (!placed || allZero(d)) {
      raiseFloor(e.ts, e.until);
      continue;
    }
    e.firstAt = get64(p + 32);
    e.uses = p[56] | (unsigned(p[57]) << 8);
    if (p[58] == static_cast<unsigned char>(replayPlace::kind::address)) {
      e.at.k = replayPlace::kind::address;
      std::memcpy(e.at.addr.data(), p + 40, e.at.addr.size());
    }
    (void)insert(d, e);
  }
}

std::vector<std::pair<long long, long long>> replayGuard::stampOthers() const {
  std::vector<std::pair<long long, long long>> out;
  out.reserve(others_.size());
  for (const auto& f : others_) {
    long long size;
    long long stamp = stampOf(f.path, size);
    out.emplace_back(size, stamp);
  }
  return out;
}

void replayGuard::refreshOthers(const std::vector<std::pair<long long, long long>>& stamps, long long now) {
  for (std::size_t i = 0; i < others_.size() && i < stamps.size(); i++) {
    auto& f = others_[i];
    auto [size, stamp] = stamps[i];
    if (size == f.size && stamp == f.stamp) continue;
    f.size = size;
    f.stamp = stamp;
    if (size <= 0) continue;
    auto bytes = readFile(f.path, fileLimit(max_));
    if (bytes) loadRecords(*bytes, now);
  }
}

std::string replayGuard::snapshotRecords() const {
  std::string out = layoutRecord();
  out.reserve((seen_.size() + 2) * recordSize);
  if (dropped_) out += record(digest{}, floor_, floorUntil_, floor_, replayPlace{}, 0);
  for (const auto& [d, e] : seen_) out += record(d, e.ts, e.until, e.firstAt, e.at, e.uses);
  return out;
}

void replayGuard::ensureLoaded(long long now) {
  if (loaded_.load(std::memory_order_acquire)) return;
  std::lock_guard fl(fileMu_);
  if (loaded_.load(std::memory_order_relaxed)) return;
  std::string live;
  {
    std::lock_guard lk(mu_);
    if (!own_.empty())
      if (auto bytes = readFile(own_, fileLimit(max_))) loadRecords(*bytes, now);
    refreshOthers(stampOthers(), now);
    dropExpired(now);
    live = snapshotRecords();
    records_ = live.size() / recordSize;
  }
  // What is no longer live is left behind; the rest stays for the next start.
  if (!own_.empty()) {
    if (auto w = writeFileAtomic(own_, live); !w)
      logf("replay guard: %s", w.error().msg.c_str());
    else
      headed_ = true;
  }
  loaded_.store(true, std::memory_order_release);
}

void replayGuard::persist(const digest& d, const entry& e) {
  std::lock_guard fl(fileMu_);
  // A file that does not begin with its layout record is written whole.
  if (!headed_ || records_ + 1 > 2 * max_) {
    std::string live;
    {
      std::lock_guard lk(mu_);
      live = snapshotRecords();
    }
    // The entry just let through is in the table already, so in live too.
    if (auto w = writeFileAtomic(own_, live); !w) {
      fileLog_.note("write", w.error());
      return;
    }
    headed_ = true;
    records_ = live.size() / recordSize;
    return;
  }
  if (auto w = appendFilePrivate(own_, record(d, e.ts, e.until, e.firstAt, e.at, e.uses)); !w) {
    fileLog_.note("append", w.error());
    return;
  }
  ++records_;
}

replayGuard::use replayGuard::check(std::string_view label, std::string_view sig, const replayPlace& at, long long ts,
                                    long long window, long long now, bool repeatable) {
  const digest d = keyOf(label, sig);
  ensureLoaded(now);
  const auto stamps = stampOthers();
  entry e;
  use answer = use::first;
  {
    std::lock_guard lk(mu_);
    refreshOthers(stamps, now);
    dropExpired(now);
    if (auto it = seen_.find(d); it != seen_.end()) {
      if (repeatable) return use::again;
      entry& k = it->second;
      // Only where it was first used, soon after and not too often (inside
      // its window, which the caller has checked: the entry goes at its end).
      if (!k.at.same(at) || distance(now, k.firstAt) > reuseSeconds || k.uses >= maxUses) return use::refused;
      k.uses++;
      e = k;
      answer = use::again;
    } else {
      e = entry{ts, untilOf(ts, window), now, at, 1};
      // Past the window's end the signature cannot pass again.
      if (!insert(d, e)) return use::refused;
    }
  }
  if (!own_.empty()) persist(d, e);
  return answer;
}

bool replayGuard::newest(std::string_view kind, long long ts) {
  std::lock_guard lk(mu_);
  auto it = newest_.find(kind);
  if (it == newest_.end()) {
    newest_.emplace(std::string(kind), ts);
    return true;
  }
  if (ts < it->second) return false;
  it->second = ts;
  return true;
}

std::size_t replayGuard::size() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

std::size_t replayGuard::bytesHeld() const {
  std::lock_guard lk(mu_);
  // Tree nodes of the three indexes (about four words of links and colour
  // each) around their values.
  constexpr std::size_t node = 4 * sizeof(void*);
  constexpr std::size_t perEntry =
      node + sizeof(digest) + sizeof(entry) + 2 * (node + sizeof(std::pair<long long, const digest*>));
  return seen_.size() * perEntry;
}

std::size_t replayGuard::bytesOnDisk() const {
  if (own_.empty()) return 0;
  std::error_code ec;
  auto n = std::filesystem::file_size(own_, ec);
  return ec ? 0 : static_cast<std::size_t>(n);
}

}  // namespace kv
