// The network-drive primitives the reconcile loop maps the Mac's shares with,
// and the PC's own shares. The system implementation lives with the sharing
// set-up; tests hand in a fake.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"

namespace kv {

// A drive-mapping failure: its text and the system error code behind it
// (0 when there is none).
struct driveErr {
  std::string msg;
  uint32_t code = 0;
};

template <class T>
using driveResult = std::expected<T, driveErr>;

class drives {
 public:
  virtual ~drives() = default;
  // The mapped network drives "A:" to "Z:" whose remote name is a host and a
  // share, in drive order.
  virtual std::vector<Mount> listMounts() = 0;
  // Maps host's share to a free drive, the preferred one first; gives the drive ("Z:").
  virtual driveResult<std::string> mountShare(const std::string& host, const std::string& share,
                                              const std::string& user, const std::string& password,
                                              const std::string& label, const std::string& preferred) = 0;
  // Cancels the drive's connection; a drive that is not connected is no error.
  virtual driveResult<void> unmountShare(const std::string& host, const std::string& share, const std::string& drive,
                                         bool force) = 0;
  // The PC's own "WIN-<letter>" shares of drive roots; empty when unknown.
  virtual std::vector<Share> localShares(const std::vector<Share>& stored) = 0;
};

// No network drives: nothing is mapped or shared, a mapping fails with
// "network drives are not available on this system".
class drivesNotBuilt final : public drives {
 public:
  std::vector<Mount> listMounts() override { return {}; }
  driveResult<std::string> mountShare(const std::string& host, const std::string& share, const std::string& user,
                                      const std::string& password, const std::string& label,
                                      const std::string& preferred) override;
  driveResult<void> unmountShare(const std::string&, const std::string&, const std::string&, bool) override {
    return {};
  }
  std::vector<Share> localShares(const std::vector<Share>&) override { return {}; }
};

// Whether a mapping failed because the credentials were refused, restricted,
// expired, disabled, must change or are locked out.
bool isAuthErr(const driveErr& e);

// The drives of a system without network drives (drivesNotBuilt); on
// Windows agent/ hands the App upkeep's network drives instead.
std::unique_ptr<drives> systemDrives();

}  // namespace kv
