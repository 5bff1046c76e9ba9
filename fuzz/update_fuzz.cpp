// What an update reads from outside: a package's PE header, the runner's
// plan and the release description of a manifest.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/release.h"
#include "upkeep/updateplan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // The reader never asks past the end it was told.
  auto machine = kv::peMachine(
      [&](uint64_t at, char* buf, size_t n) -> kv::result<size_t> {
        if (at > bytes.size()) std::abort();
        size_t k = std::min<size_t>(n, bytes.size() - at);
        std::memcpy(buf, bytes.data() + at, k);
        return k;
      },
      bytes.size());
  if (machine && (bytes.size() < 64 || bytes[0] != 'M' || bytes[1] != 'Z')) std::abort();

  // A plan read back writes the same plan again.
  if (auto p = kv::parsePlan(bytes)) {
    auto again = kv::parsePlan(kv::planJSON(*p));
    if (!again || kv::planJSON(*again) != kv::planJSON(*p)) std::abort();
  }
  (void)kv::parseUpdateRelease(bytes);
  return 0;
}
