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

}  // namespace kv
