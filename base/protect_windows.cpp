// The per-user data-protection interface (DPAPI): no extra entropy, no flags.
#include <windows.h>
#include <dpapi.h>

#include "base/winutil.h"
#include "base/protect.h"

namespace kv {

// The system keeps the protection's keys.
bool protectKeyRenewed() { return false; }

result<std::string> protectBytes(std::string_view plain) {
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) return std::unexpected(lastErr("protect"));
  localPtr<BYTE> owned(out.pbData);
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  return bytes;
}

result<std::string> unprotectBytes(std::string_view sealed) {
  std::string raw(sealed);
  DATA_BLOB in{static_cast<DWORD>(raw.size()), reinterpret_cast<BYTE*>(raw.data())};
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out))
    return std::unexpected(lastErr("unprotect"));
  localPtr<BYTE> owned(out.pbData);
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  return plain;
}

}  // namespace kv
