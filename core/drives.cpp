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

driveResult<std::string> drivesNotBuilt::mountShare(const std::string&, const std::string&, const std::string&,
                                                    const std::string&, const std::string&, const std::string&) {
  return std::unexpected(driveErr{"network drives are not available on this system", 0});
}

// Where the system has no network drives (the Linux build): nothing is
// mapped or shared. The Windows drives are upkeep's, chosen by agent/.
std::unique_ptr<drives> systemDrives() { return std::make_unique<drivesNotBuilt>(); }

}  // namespace kv
