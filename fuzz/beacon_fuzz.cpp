// Discovery beacons: any datagram that reaches the peer port and is not a
// fast-link packet. A beacon that reads writes back to text that reads the
// same; the source filter and directed broadcasts take any text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "base/net.h"
#include "core/discovery.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv::fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string whole(reinterpret_cast<const char*>(data), size);
  if (auto b = kv::parseBeacon(whole)) {
    KV_FUZZ_CHECK(b->tq == 1 && !b->id.empty());
    auto again = kv::parseBeacon(kv::beaconJSON(*b));
    KV_FUZZ_CHECK(again && again->id == b->id && again->name == b->name && again->port == b->port);
  }
  FuzzedDataProvider in(data, size);
  int prefix = in.ConsumeIntegralInRange(-2, 40);
  std::string ip = in.ConsumeRemainingBytesAsString();
  if (kv::beaconSourceOK(ip)) KV_FUZZ_CHECK(kv::parseIPv4(kv::unmapIPv4(ip)).has_value());
  std::string to = kv::directedBroadcast(ip, prefix);
  if (!to.empty()) KV_FUZZ_CHECK(prefix >= 0 && prefix <= 32 && kv::parseIPv4(to).has_value());
  return 0;
}
