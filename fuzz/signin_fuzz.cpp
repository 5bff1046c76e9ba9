// The sign-in host's read of the user's settings folder, as SYSTEM: the
// folder is checked, then config.json is read whatever it holds (cut short,
// edited by hand, written by another program). The read never writes: the
// file keeps its bytes and nothing else appears in the folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "base/crypto.h"
#include "base/env.h"
#include "core/config.h"
#include "fuzz/fuzz_common.h"
#include "systemhost/signinhost.h"

namespace fs = std::filesystem;

namespace {

fs::path folder;

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv::fuzz::quiet();
  folder = fs::temp_directory_path() / ("kv-fuzz-signin-" + kv::randHex(6));
  fs::create_directories(folder);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(folder, ec);
  });
  // What the sign-in host sets before it reads.
  kv::setEnv("TESMORA_HOME", folder.string());
  kv::configReadOnly = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const fs::path cfg = folder / "config.json";
  {
    std::ofstream f(cfg, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  KV_FUZZ_CHECK(kv::signInFolderOK(folder));
  kv::Config c = kv::loadConfig();
  (void)c;
  KV_FUZZ_CHECK(readAll(cfg) == text);
  for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it)
    KV_FUZZ_CHECK(it->path().filename() == "config.json");
  return 0;
}
