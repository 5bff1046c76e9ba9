// The error tap takes every log line, and the crash note reads the end of
// the previous run's log: any bytes, in any pieces. Reports stay within
// their limits and valid UTF-8, and the matchers agree with each other.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "core/errtap.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv::fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string whole(reinterpret_cast<const char*>(data), size);

  // The crash note of a whole log.
  std::string crash = kv::lastCrash(whole);
  KV_FUZZ_CHECK(crash.size() <= whole.size());

  std::string_view line = kv::stripTimePrefix(whole);
  KV_FUZZ_CHECK(line.size() <= whole.size() && whole.ends_with(line));
  std::string key = kv::reportKey("error", whole);
  KV_FUZZ_CHECK(key.starts_with("error|") && key.size() <= whole.size() + 6);
  // The key does not depend on the case of the text.
  std::string upper = whole;
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  KV_FUZZ_CHECK(kv::reportKey("error", upper) == key);
  KV_FUZZ_CHECK(kv::hasErrorWord(upper) == kv::hasErrorWord(whole));

  // The same bytes fed to a tap in pieces.
  kv::errorTap tap;
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0:
        tap.add("crash", in.ConsumeRandomLengthString(2000));
        break;
      case 1: {
        auto got = tap.take(in.ConsumeIntegralInRange<std::size_t>(0, 70));
        for (const auto& r : got) {
          KV_FUZZ_CHECK(r.message.size() <= kv::errorTap::maxMessage);
          KV_FUZZ_CHECK(r.count >= 1);
          (void)kv::dumpJSON(kv::json(r));
        }
        if (in.ConsumeBool()) tap.putBack(got);
        break;
      }
      default:
        tap.write(in.ConsumeRandomLengthString(3000));
        break;
    }
    KV_FUZZ_CHECK(tap.pendingCount() <= kv::errorTap::maxPending);
  }
  return 0;
}
