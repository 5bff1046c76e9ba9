// "tailscale status --json" output, whatever the installed tool prints.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/tailscale.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv::fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kv::tsState s;
  s.installed = true;
  s.state = "before";
  const kv::tsState before = s;
  if (kv::parseTailscaleStatus(text, s)) {
    KV_FUZZ_CHECK(s.running == (s.state == "Running"));
    KV_FUZZ_CHECK(s.ip.empty() || kv::isTailscaleIP(s.ip));
    for (const auto& p : s.peers) KV_FUZZ_CHECK(kv::isTailscaleIP(p));
    (void)kv::json(s).dump();
  } else {
    KV_FUZZ_CHECK(s == before);
  }
  return 0;
}
