// The peer records as the other computer sends them: /v1/info and /v1/pair
// self-descriptions (with their queued messages), the greeting, a message
// body, an account pairing offer. Decoding is lenient and never throws; a
// decoded record encodes to text that decodes to the same record.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/pair.h"
#include "core/remote.h"
#include "core/wire.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv::fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto info = kv::decodeInfo(text);
  if (info) {
    auto back = kv::decodeInfo(kv::encodeInfo(*info));
    KV_FUZZ_CHECK(back.has_value() && *back == *info);
  }
  auto hello = kv::decodeHello(text);
  KV_FUZZ_CHECK(hello.has_value() == info.has_value());
  if (hello) {
    auto back = kv::decodeHello(kv::dumpJSON(kv::json(*hello)));
    KV_FUZZ_CHECK(back.has_value() && *back == *hello);
  }

  kv::msgValues v = kv::decodeMsgBody(text);
  if (!info) KV_FUZZ_CHECK(v.empty());

  auto j = kv::parseJSON(text);
  if (j) {
    // The same value read by the typed readers the routes use.
    kv::pairOffer o;
    kv::from_json(*j, o);
    kv::peerMsg m;
    kv::from_json(*j, m);
    kv::Peer p;
    kv::from_json(*j, p);
    kv::Share s;
    kv::from_json(*j, s);
    kv::MountState ms;
    kv::from_json(*j, ms);
    // Whatever was read prints again without failing.
    (void)kv::dumpJSON(*j);
    (void)kv::dumpJSONIndented(*j);
  }
  return 0;
}
