// config.json as it may be found on disk (cut short, edited by hand, from an
// older version): decoding never fails hard, and what it decodes writes
// back to text that decodes to the same record.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/env.h"
#include "core/config.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv::fuzz::quiet();
  // Protected tokens are opened with a key kept in the settings folder: a
  // folder of our own, never the user's.
  auto home = std::filesystem::temp_directory_path() / ("kv-fuzz-" + kv::randHex(6));
  std::filesystem::create_directories(home);
  kv::setEnv("TESMORA_HOME", home.string());
  static const std::filesystem::path made = home;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  });
  kv::configReadOnly = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kv::Config c;
  (void)kv::decodeConfigOver(text, c);
  // The token's protected form belongs to this user's key; keep it out of
  // the round trip.
  c.accountToken.clear();

  auto again = kv::encodeConfig(c, false);
  KV_FUZZ_CHECK(again.has_value());
  kv::Config d;
  KV_FUZZ_CHECK(kv::decodeConfigOver(*again, d));
  KV_FUZZ_CHECK(c == d);
  // Decoding over a record that already holds values changes only what the text names.
  kv::Config e = d;
  (void)kv::decodeConfigOver(text, e);
  e.accountToken.clear();
  KV_FUZZ_CHECK(e == c);
  return 0;
}
