#include <windows.h>

#include "base/logonce.h"
#include "base/text.h"
#include "base/winutil.h"
#include "core/config_sys.h"

namespace kv {

std::string systemHostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) {
    logOnce("host name", lastErr("GetComputerNameEx"));
    return "";
  }
  return narrow(std::wstring_view(buf, n));
}

}  // namespace kv
