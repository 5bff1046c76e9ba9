// Small secrets kept per user: on Windows through the data-protection
// interface (DPAPI), on Linux sealed with AES-256-GCM under a random key
// file that only the user can read. Both write standard Base64 text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv {

// The protected form of a text as standard Base64.
result<std::string> protectText(std::string_view plain);
// Opens the Base64 protected form (surrounding white space ignored).
result<std::string> unprotectText(std::string_view base64Text);

// The platform's protection of raw bytes, and its reverse.
result<std::string> protectBytes(std::string_view plain);
result<std::string> unprotectBytes(std::string_view sealed);

// Writes the protected text to file (mode 0600) through writeFileAtomic; an
// empty text deletes the file instead.
result<void> saveProtected(const std::filesystem::path& file, std::string_view text);
// Reads, trims, decodes and opens a file written by saveProtected. A file
// that is there but does not open is copied aside and logged (keepDamagedCopy)
// unless the key it was sealed under has just been replaced, which was said.
result<std::string> loadProtected(const std::filesystem::path& file);

// True once this process replaced the settings folder's damaged protection
// key (Linux; the system keeps the keys on Windows).
bool protectKeyRenewed();

}  // namespace kv
