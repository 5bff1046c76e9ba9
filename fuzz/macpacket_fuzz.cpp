// A Mac window frame opened and decoded: sealed here under the stream's key
// (so the fuzzer reaches the JPEG decoder, the metadata block and the
// clean-up steps) or taken as it stands (so it must fail to open). A
// picture's fields always agree with its pixels and stay inside it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "base/crypto.h"
#include "fuzz/fuzz_common.h"
#include "macviewer/macframe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::fuzz::quiet();
  static auto cipher = *kv::macFrameCipher(std::string(64, '7'));
  FuzzedDataProvider in(data, size);
  const bool sealIt = in.ConsumeBool();
  std::string body = in.ConsumeRemainingBytesAsString();
  std::string frame = sealIt ? kv::aesGcmSealRaw(cipher->key, body) : body;
  auto d = kv::decodeMacPacket(nullptr, *cipher, frame);
  if (!sealIt) {
    KV_FUZZ_CHECK(std::holds_alternative<std::monostate>(d));
    return 0;
  }
  if (auto* text = std::get_if<std::string>(&d)) KV_FUZZ_CHECK(*text == body && body[0] == '{');
  if (auto* p = std::get_if<std::shared_ptr<kv::macBitmap>>(&d)) {
    auto& b = **p;
    KV_FUZZ_CHECK(b.w >= 1 && b.h >= 1 && b.w <= 3840 && b.h <= 3840 && b.stride == 4 * b.w);
    KV_FUZZ_CHECK(b.pixels.size() == size_t(b.stride) * size_t(b.h));
    KV_FUZZ_CHECK(b.radius >= 0);
    if (b.cover[2] || b.cover[3]) {
      KV_FUZZ_CHECK(b.cover[0] >= 0 && b.cover[1] >= 0 && b.cover[0] <= b.cover[2] && b.cover[1] <= b.cover[3]);
      KV_FUZZ_CHECK(b.cover[2] < b.w && b.cover[3] < b.h);
    }
  }
  return 0;
}
