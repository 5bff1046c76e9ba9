// Development builds have no network drives: nothing is mapped and mapping fails.
#include "core/drives.h"

namespace kv {
namespace {

class noDrives final : public drives {
 public:
  std::vector<Mount> listMounts() override { return {}; }
  driveResult<std::string> mountShare(const std::string&, const std::string&, const std::string&,
                                      const std::string&, const std::string&, const std::string&) override {
    return std::unexpected(driveErr{"network drives are not available on this system", 0});
  }
  driveResult<void> unmountShare(const std::string&, const std::string&, const std::string&, bool) override {
    return {};
  }
  std::vector<Share> localShares(const std::vector<Share>&) override { return {}; }
};

}  // namespace

std::unique_ptr<drives> systemDrives() { return std::make_unique<noDrives>(); }

}  // namespace kv
