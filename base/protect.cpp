#include "base/protect.h"

#include <system_error>

#include "base/crypto.h"
#include "base/files.h"
#include "base/files_sys.h"
#include "base/trim.h"

namespace kv {

result<std::string> protectText(std::string_view plain) {
  auto sealed = protectBytes(plain);
  if (!sealed) return std::unexpected(sealed.error());
  return base64Encode(*sealed);
}

result<std::string> unprotectText(std::string_view base64Text) {
  auto raw = base64Decode(trimSpace(base64Text));
  if (!raw) return std::unexpected(raw.error());
  return unprotectBytes(*raw);
}

result<void> saveProtected(const std::filesystem::path& file, std::string_view text) {
  if (text.empty()) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec) return std::unexpected(saveFailed(file, "remove: " + ec.message(), false));
    return {};
  }
  auto sealed = protectText(text);
  if (!sealed) return std::unexpected(saveFailed(file, sealed.error().msg, false));
  return writeFileAtomic(file, *sealed, 0600);
}

result<std::string> loadProtected(const std::filesystem::path& file) {
  auto raw = readFile(file, 1 << 20);
  if (!raw) return std::unexpected(raw.error());
  auto plain = unprotectText(*raw);
  if (!plain && !protectKeyRenewed()) keepDamagedCopy(file, plain.error().msg);
  return plain;
}

}  // namespace kv
