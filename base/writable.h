// Whether someone other than the user (or the system's own accounts) could
// change a file or what a folder holds: the test for anything this program
// runs or hands to a program that runs with more rights.
#pragma once

#include <filesystem>
#include <string>

namespace kv {

// One file or folder: an owner other than the user, SYSTEM, the
// administrators or TrustedInstaller (root on Linux), a grant of change
// rights to anyone else, or a link in its place (or an unreadable one).
bool othersMayChange(const std::filesystem::path& p, const std::string& userId);

// The file and every folder above it up to and including top (to the root
// when top is not above it), each through othersMayChange.
bool writableByOthersUpTo(const std::filesystem::path& file, const std::filesystem::path& top,
                          const std::string& userId);

}  // namespace kv
