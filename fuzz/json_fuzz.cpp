// The JSON reader every route, frame, beacon and account answer goes
// through: it accepts exactly what the library's own parser accepts and
// builds the same value, keys in the same order, a repeated key's last
// value in its first place.
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv::fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = kv::parseJSON(text);
  kv::json theirs = kv::json::parse(text.begin(), text.end(), nullptr, false);
  KV_FUZZ_CHECK(ours.has_value() == !theirs.is_discarded());
  if (!ours) return 0;
  KV_FUZZ_CHECK(*ours == theirs);
  auto again = kv::parseJSON(kv::dumpJSON(*ours));
  KV_FUZZ_CHECK(again.has_value());
  return 0;
}
