// Shared bits of the upkeep tests: a settings folder of the test's own, the
// golden files, and a sharing host that records what the set-up stores.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "base/env.h"
#include "base/files.h"
#include "tests/core/testutil.h"
#include "upkeep/sharing.h"

namespace kv::test {

inline std::filesystem::path upkeepTestdata(const std::string& name) {
  std::string src = envOr("KELVARA_SOURCE_DIR");
  std::filesystem::path base = src.empty() ? std::filesystem::path(__FILE__).parent_path().parent_path().parent_path()
                                           : kv::testing::hostPath(src);
  return base / "tests" / "upkeep" / "testdata" / name;
}

inline std::string readText(const std::filesystem::path& p) {
  auto t = readFile(p, 1 << 22);
  return t ? *t : std::string();
}

inline bool fileThere(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

class recordingHost final : public sharingHost {
 public:
  int peerPort() override { return 47800; }
  void setShareCred(const std::string& user, const std::string& pass) override {
    std::lock_guard lk(mu);
    cred = {user, pass};
    ++sets;
  }
  std::pair<std::string, std::string> get() {
    std::lock_guard lk(mu);
    return cred;
  }
  std::mutex mu;
  std::pair<std::string, std::string> cred;
  int sets = 0;
};

}  // namespace kv::test
