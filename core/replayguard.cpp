#include "core/replayguard.h"

#include <algorithm>
#include <climits>

namespace kv {

void replayGuard::dropExpired(long long now) {
  while (!byUntil_.empty() && byUntil_.begin()->first < now) {
    auto it = seen_.find(*byUntil_.begin()->second);
    byUntil_.erase(byUntil_.begin());
    byTS_.erase({it->second.ts, &it->first});
    seen_.erase(it);
  }
}

replayGuard::use replayGuard::check(std::string_view label, std::string_view sig, long long ts, long long window,
                                    const std::string& from, long long now) {
  std::string key(label);
  key += '|';
  key += sig;
  std::lock_guard lk(mu_);
  dropExpired(now);
  if (auto it = seen_.find(key); it != seen_.end()) return it->second.from == from ? use::again : use::refused;
  if (dropped_ && ts <= floor_) return use::refused;
  if (max_ == 0) return use::refused;
  while (seen_.size() >= max_) {
    auto oldest = byTS_.begin();
    auto it = seen_.find(*oldest->second);
    floor_ = dropped_ ? std::max(floor_, oldest->first) : oldest->first;
    dropped_ = true;
    byTS_.erase(oldest);
    byUntil_.erase({it->second.until, &it->first});
    seen_.erase(it);
    if (ts <= floor_) return use::refused;
  }
  // Past the window's end (with no overflow) the signature cannot pass again.
  long long until = ts > LLONG_MAX - window ? LLONG_MAX : ts + window;
  auto it = seen_.emplace(std::move(key), entry{from, ts, until}).first;
  byTS_.insert({ts, &it->first});
  byUntil_.insert({until, &it->first});
  return use::first;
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
  std::size_t n = 0;
  // Tree nodes of the three indexes (about four words each) and the texts
  // the long strings keep on the heap.
  for (const auto& [key, e] : seen_) {
    n += 3 * (4 * sizeof(void*)) + sizeof(entry) + 2 * sizeof(std::pair<long long, const std::string*>) +
         sizeof(std::string);
    n += key.size() + 1 + e.from.size() + 1;
  }
  return n;
}

}  // namespace kv
