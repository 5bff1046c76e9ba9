// Small helpers of the core tests: a private temporary folder (environment
// settings undone at the end of a test are tests/support/env_guard.h), this test program's own path (the
// program doubles as a child process) and the fixture folder.
#pragma once

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/env.h"
#include "tests/support/env_guard.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kv::testing {

class tempDir {
 public:
  explicit tempDir(const std::string& tag) {
    path_ = std::filesystem::temp_directory_path() / ("kv-" + tag + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(path_);
  }
  ~tempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

inline std::filesystem::path selfPath() {
#ifdef _WIN32
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return std::filesystem::path(std::wstring(buf, n));
#else
  return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

// A path the build passes in as a Linux path; Wine shows the Linux root as Z:.
inline std::filesystem::path hostPath(std::string p) {
#ifdef _WIN32
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
#endif
  return std::filesystem::path(p);
}

inline std::filesystem::path testdata(const std::string& name) {
  std::string src = envOr("KELVARA_SOURCE_DIR");
  std::filesystem::path base =
      src.empty() ? std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() : hostPath(src);
  return base / "tests" / "core" / "testdata" / name;
}

}  // namespace kv::testing
