#include "systemhost/hostpaths.h"

#include "base/files.h"
#include "base/trim.h"
#include "systemhost/hostpaths_sys.h"

namespace kv {

// The system's own folders, never the environment: whoever starts the host
// (or the agent) chooses its environment.
std::filesystem::path hostDir() { return programFilesFolder() / "Kelvara"; }
std::filesystem::path hostDataDir() { return programDataFolder() / "Kelvara"; }
std::filesystem::path hostTokenPath() { return hostDataDir() / "host-token"; }
std::filesystem::path hostExePath() { return hostDir() / "KelvaraHost.exe"; }

bool validHostToken(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string hostToken(const std::filesystem::path& file) {
  // A token file is 64 bytes; anything much longer is not one.
  auto r = readFile(file, 4096);
  if (!r) return "";
  std::string_view t = trimSpace(*r);
  return validHostToken(t) ? std::string(t) : std::string();
}

}  // namespace kv
