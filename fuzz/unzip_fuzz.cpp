// A received ZIP archive unpacked into a fresh folder: whatever the archive
// says, nothing lands outside the folder, no link is made, and what is
// written stays within the limit. An archive that is refused may leave part
// of itself in the folder (the caller removes it), still inside.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "base/crypto.h"
#include "bridge/unzip.h"
#include "fuzz/fuzz_common.h"

namespace fs = std::filesystem;

namespace {

fs::path work;

// The smallest limit a received archive gets, kept small so that a bomb
// is stopped quickly.
constexpr uint64_t limit = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv::fuzz::quiet();
  work = fs::temp_directory_path() / ("kv-fuzz-unzip-" + kv::randHex(6));
  fs::create_directories(work);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(work, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::error_code ec;
  const fs::path archive = work / "in.zip", box = work / "box", dest = box / "out";
  fs::remove_all(box, ec);
  fs::create_directories(box);
  {
    std::ofstream f(archive, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto r = kv::unzipInto(archive, dest, limit);

  // Only dest may appear in the box, and only plain folders and files in dest.
  uint64_t written = 0;
  for (auto it = fs::directory_iterator(box); it != fs::directory_iterator(); ++it)
    KV_FUZZ_CHECK(it->path() == dest);
  if (fs::exists(fs::symlink_status(dest))) {
    KV_FUZZ_CHECK(fs::is_directory(fs::symlink_status(dest)));
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
      auto st = it->symlink_status();
      KV_FUZZ_CHECK(fs::is_directory(st) || fs::is_regular_file(st));
      if (fs::is_regular_file(st)) written += fs::file_size(it->path());
    }
  }
  KV_FUZZ_CHECK(written <= limit);
  if (r) KV_FUZZ_CHECK(fs::is_directory(dest));
  fs::remove_all(box, ec);
  return 0;
}
