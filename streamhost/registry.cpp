#include "streamhost/registry.h"

namespace kv {

bool isWindowsCenter(std::string_view match) { return match == trayKey || match == noticesKey; }

std::vector<std::shared_ptr<streamSession>> streamRegistry::add(const std::string& key,
                                                                const std::shared_ptr<streamSession>& s) {
  std::vector<std::shared_ptr<streamSession>> replaced;
  std::lock_guard lk(mu_);
  if (key.empty()) {
    for (auto& [k, old] : sessions_) replaced.push_back(old);
    sessions_.clear();
  } else {
    for (const std::string& k : {key, std::string()}) {
      auto it = sessions_.find(k);
      if (it == sessions_.end()) continue;
      replaced.push_back(it->second);
      sessions_.erase(it);
    }
  }
  sessions_[key] = s;
  current_ = s;
  generation_++;
  return replaced;
}

streamRegistry::leaving streamRegistry::remove(const std::string& key, const streamSession* s) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(key);
  if (it != sessions_.end() && it->second.get() == s) sessions_.erase(it);
  if (audioOwner_.get() == s) audioOwner_.reset();
  if (desktopOwner_.get() == s) desktopOwner_.reset();
  if (current_.get() == s) {
    current_ = sessions_.empty() ? nullptr : sessions_.begin()->second;
  }
  return {sessions_.size(), generation_};
}

bool streamRegistry::emptySince(uint64_t generation) const {
  std::lock_guard lk(mu_);
  return sessions_.empty() && generation_ == generation;
}

bool streamRegistry::owns(std::shared_ptr<streamSession>& owner, const std::shared_ptr<streamSession>& s) {
  std::lock_guard lk(mu_);
  if (!owner) owner = s;
  return owner == s;
}

bool streamRegistry::ownsDesktop(const std::shared_ptr<streamSession>& s) { return owns(desktopOwner_, s); }
bool streamRegistry::ownsAudio(const std::shared_ptr<streamSession>& s) { return owns(audioOwner_, s); }

std::shared_ptr<streamSession> streamRegistry::current() const {
  std::lock_guard lk(mu_);
  return current_;
}

std::shared_ptr<streamSession> streamRegistry::find(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<streamSession>> streamRegistry::all() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<streamSession>> out;
  for (auto& [k, s] : sessions_) out.push_back(s);
  return out;
}

size_t streamRegistry::size() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

uint64_t streamRegistry::generation() const {
  std::lock_guard lk(mu_);
  return generation_;
}

streamCount streamRegistry::heartbeatStreams() const {
  std::lock_guard lk(mu_);
  streamCount c;
  c.count = static_cast<int>(sessions_.size());
  for (auto& [k, s] : sessions_) {
    if (isWindowsCenter(k)) continue;
    c.apps.push_back(k.empty() ? "Desktop" : k);
  }
  return c;
}

}  // namespace kv
