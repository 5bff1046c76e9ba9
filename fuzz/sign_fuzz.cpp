// Signed-header readers and sealed fields: X-TQ-TS, the time window, route
// and message signatures, unseal and the shared credentials.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/sign.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::fuzz::fixedRandom();
  FuzzedDataProvider in(data, size);
  std::string key = in.ConsumeRandomLengthString(64);
  std::string ts = in.ConsumeRandomLengthString(32);
  std::string sig = in.ConsumeRandomLengthString(80);
  std::string text = in.ConsumeRemainingBytesAsString();

  // A timestamp that reads as a number prints back as the same number.
  long long v = kv::parseTS(ts);
  if (v != 0 && kv::parseTS(std::to_string(v)) != v) std::abort();
  long long now = static_cast<long long>(key.size()) * 1000003LL - static_cast<long long>(sig.size()) * 7919LL;
  if (kv::inWindow(v, now, 600, false) != kv::inWindow(now, v, 600, false)) std::abort();

  (void)kv::validSigned(key, ts, sig, text, now, 600, true);
  (void)kv::validMsg(key, sig, ts, sig, text, now);

  auto plain = kv::unseal(key, text);
  auto cred = kv::decryptCred(key, text);
  if (cred && (cred->user.empty() || cred->password.empty())) std::abort();

  // What we seal opens again under the same key.
  auto sealed = kv::seal(key, ts);
  if (sealed.empty() || kv::unseal(key, sealed) != ts) std::abort();
  return 0;
}
