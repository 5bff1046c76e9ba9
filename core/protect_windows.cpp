// The per-user data-protection interface (DPAPI): no extra entropy, no flags.
#include <windows.h>
#include <dpapi.h>

#include <cstring>

#include "base/crypto.h"
#include "base/winutil.h"
#include "core/protect.h"

namespace kv {

namespace {

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::strchr(" \t\r\n\v\f", s[b])) b++;
  while (e > b && std::strchr(" \t\r\n\v\f", s[e - 1])) e--;
  return std::string(s.substr(b, e - b));
}

}  // namespace

result<std::string> protectText(std::string_view plain) {
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out))
    return std::unexpected(lastErr("protect"));
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return base64Encode(bytes);
}

result<std::string> unprotectText(std::string_view base64Text) {
  auto raw = base64Decode(trimSpace(base64Text));
  if (!raw) return std::unexpected(raw.error());
  DATA_BLOB in{static_cast<DWORD>(raw->size()), reinterpret_cast<BYTE*>(raw->data())};
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out))
    return std::unexpected(lastErr("unprotect"));
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return plain;
}

}  // namespace kv
