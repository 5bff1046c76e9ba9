#include "tests/support/fake_drives.h"

#include <algorithm>

namespace kv {

std::vector<Mount> fakeDrives::listMounts() {
  std::lock_guard lk(mu_);
  auto out = mounts_;
  std::sort(out.begin(), out.end(), [](const Mount& a, const Mount& b) { return a.target < b.target; });
  return out;
}

driveResult<std::string> fakeDrives::mountShare(const std::string& host, const std::string& share,
                                                const std::string& user, const std::string& password,
                                                const std::string& label, const std::string& preferred) {
  std::lock_guard lk(mu_);
  calls_.push_back({"mount", host, share, preferred, false, user, password, label});
  if (failing_) return std::unexpected(driveErr{failMsg_, failCode_});
  auto taken = [&](const std::string& d) {
    return std::any_of(mounts_.begin(), mounts_.end(), [&](const Mount& m) { return m.target == d; });
  };
  std::string drive = preferred;
  if (drive.empty() || taken(drive)) {
    drive.clear();
    for (char c = 'Z'; c >= 'D'; --c) {
      std::string d{c, ':'};
      if (!taken(d)) {
        drive = d;
        break;
      }
    }
  }
  if (drive.empty()) return std::unexpected(driveErr{"No free drive letters left", 0});
  mounts_.push_back({host, share, drive});
  return drive;
}

driveResult<void> fakeDrives::unmountShare(const std::string& host, const std::string& share, const std::string& drive,
                                           bool force) {
  std::lock_guard lk(mu_);
  calls_.push_back({"unmount", host, share, drive, force, "", "", ""});
  if (!force && refuseGentle_) return std::unexpected(driveErr{"The device is in use", 2404});
  std::erase_if(mounts_, [&](const Mount& m) { return m.target == drive; });
  return {};
}

std::vector<Share> fakeDrives::localShares(const std::vector<Share>&) {
  std::function<void()> hook;
  std::vector<Share> out;
  {
    std::lock_guard lk(mu_);
    ++localCalls_;
    hook = onLocal_;
    out = local_;
  }
  if (hook) hook();
  return out;
}

void fakeDrives::failMounts(std::string msg, uint32_t code) {
  std::lock_guard lk(mu_);
  failing_ = !msg.empty();
  failMsg_ = std::move(msg);
  failCode_ = code;
}

void fakeDrives::refuseGentleUnmount(bool on) {
  std::lock_guard lk(mu_);
  refuseGentle_ = on;
}

void fakeDrives::setLocalShares(std::vector<Share> s) {
  std::lock_guard lk(mu_);
  local_ = std::move(s);
}

void fakeDrives::onLocalShares(std::function<void()> f) {
  std::lock_guard lk(mu_);
  onLocal_ = std::move(f);
}

void fakeDrives::addMount(Mount m) {
  std::lock_guard lk(mu_);
  mounts_.push_back(std::move(m));
}

std::vector<Mount> fakeDrives::mounts() const {
  std::lock_guard lk(mu_);
  return mounts_;
}

std::vector<fakeDrives::call> fakeDrives::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<fakeDrives::call> fakeDrives::callsOf(const std::string& op) const {
  std::lock_guard lk(mu_);
  std::vector<call> out;
  for (const auto& c : calls_)
    if (c.op == op) out.push_back(c);
  return out;
}

int fakeDrives::localSharesCalls() const {
  std::lock_guard lk(mu_);
  return localCalls_;
}

void fakeDrives::clearCalls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

}  // namespace kv
