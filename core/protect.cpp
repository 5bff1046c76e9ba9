#include "core/protect.h"

#include <system_error>

#include "base/files.h"

namespace kv {

result<void> saveProtected(const std::filesystem::path& file, std::string_view text) {
  if (text.empty()) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec) return fail("remove " + file.string() + ": " + ec.message());
    return {};
  }
  auto sealed = protectText(text);
  if (!sealed) return std::unexpected(sealed.error());
  return writeFilePrivate(file, *sealed);
}

result<std::string> loadProtected(const std::filesystem::path& file) {
  auto raw = readFile(file, 1 << 20);
  if (!raw) return std::unexpected(raw.error());
  return unprotectText(*raw);
}

}  // namespace kv
