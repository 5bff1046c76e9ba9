// Where the SYSTEM part lives, and the token that guards its host.
#pragma once

#include <filesystem>
#include <string>

namespace kv {

// The system's program folder (the known folder, not the environment)
// joined with "Kelvara": holds "KelvaraHost.exe" and "ffmpeg.exe".
std::filesystem::path hostDir();
// The system's program-data folder joined with "Kelvara": the token,
// "agent.json" and the host's logs.
std::filesystem::path hostDataDir();
std::filesystem::path hostTokenPath();
// The host executable inside hostDir.
std::filesystem::path hostExePath();

// The token file's content, trimmed, when it is exactly 64 lower-case hex
// characters; "" otherwise, which every caller reads as "not installed".
std::string hostToken(const std::filesystem::path& file = hostTokenPath());

// Whether s is a host token (64 lower-case hex characters).
bool validHostToken(std::string_view s);

}  // namespace kv
