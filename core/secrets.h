// The small secrets kept in the settings folder, protected for this Windows
// user: the Mac account's password ("secret.bin") and the PC's sharing
// account ("share-cred.bin", the user name, LF, the password).
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "base/error.h"

namespace kv {

std::filesystem::path secretPath();
std::filesystem::path shareCredPath();

// Stores the Mac password; the empty text deletes the file.
result<void> saveSecret(const std::string& value);
// The saved Mac password, or "" when it is missing or does not open.
std::string loadSecret();

// Stores the sharing account; an empty user deletes the file.
result<void> saveShareCred(const std::string& user, const std::string& pass);
// The sharing account's user name and password, or two empty texts.
std::pair<std::string, std::string> loadShareCred();

}  // namespace kv
