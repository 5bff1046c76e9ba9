#include "core/drives.h"

namespace kv {

bool isAuthErr(const driveErr& e) {
  switch (e.code) {
    case 86:    // invalid password
    case 1326:  // logon failure
    case 1327:  // account restriction
    case 1330:  // password expired
    case 1331:  // account disabled
    case 1907:  // password must change
    case 1909:  // account locked out
      return true;
    default:
      return false;
  }
}

// Network drives through WNet come with the sharing set-up; until then the
// agent maps nothing and shares nothing (and development builds never do).
namespace {

class noDrives final : public drives {
 public:
  std::vector<Mount> listMounts() override { return {}; }
  driveResult<std::string> mountShare(const std::string&, const std::string&, const std::string&, const std::string&,
                                      const std::string&, const std::string&) override {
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
