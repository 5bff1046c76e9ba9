// The account service's side of a call: the service address (from the
// setting), the answer body and the heartbeat's support commands. Plain
// http must only ever name this computer.
#include <arpa/inet.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "base/ascii.h"
#include "base/net.h"
#include "core/account.h"
#include "fuzz/fuzz_common.h"

namespace {

bool thisComputer(const std::string& host) {
  if (kv::asciiLower(host) == "localhost") return true;
  if (auto v4 = kv::parseIPv4(kv::unmapIPv4(host))) return (*v4 >> 24) == 127;
  unsigned char b[16];
  if (inet_pton(AF_INET6, host.c_str(), b) != 1) return false;
  static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, loop, 16) == 0 || (std::memcmp(b, mapped, 12) == 0 && b[12] == 127);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv::fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string url = in.ConsumeRandomLengthString(300);
  std::string body = in.ConsumeRemainingBytesAsString();

  if (auto a = kv::parseAccountAddress(url)) {
    KV_FUZZ_CHECK(!a->host.empty() && !a->target.empty() && a->target.front() == '/');
    if (!a->tls) KV_FUZZ_CHECK(thisComputer(a->host));
  }
  (void)kv::readAccountAnswer(body);
  for (const auto& c : kv::parseRemoteCommands(body)) (void)c;
  return 0;
}
