// Network drives in memory: mappings made and removed by the code under test
// are recorded, and each answer can be scripted.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/drives.h"

namespace kv {

class fakeDrives final : public drives {
 public:
  struct call {
    std::string op;  // "mount" or "unmount"
    std::string host, share, drive;
    bool force = false;
    std::string user, password, label;
  };

  std::vector<Mount> listMounts() override;
  driveResult<std::string> mountShare(const std::string& host, const std::string& share, const std::string& user,
                                      const std::string& password, const std::string& label,
                                      const std::string& preferred) override;
  driveResult<void> unmountShare(const std::string& host, const std::string& share, const std::string& drive,
                                 bool force) override;
  std::vector<Share> localShares(const std::vector<Share>& stored) override;

  // Scripting: an error for every following mapping (code 0 clears it), a
  // refusal of gentle removals, the PC's own shares.
  void failMounts(std::string msg, uint32_t code);
  void refuseGentleUnmount(bool on);
  void setLocalShares(std::vector<Share> s);
  // Runs inside localShares, before it answers (to race a cache drop).
  void onLocalShares(std::function<void()> f);

  void addMount(Mount m);
  std::vector<Mount> mounts() const;
  std::vector<call> calls() const;
  std::vector<call> callsOf(const std::string& op) const;
  int localSharesCalls() const;
  void clearCalls();

 private:
  mutable std::mutex mu_;
  std::vector<Mount> mounts_;
  std::vector<call> calls_;
  std::string failMsg_;
  uint32_t failCode_ = 0;
  bool failing_ = false;
  bool refuseGentle_ = false;
  std::vector<Share> local_;
  std::function<void()> onLocal_;
  int localCalls_ = 0;
};

}  // namespace kv
