#include "bridge/shell_link.h"

#include "base/crypto.h"
#include "core/sign.h"

namespace kv {

namespace {

// What a link keeps of its buffers between records; a rare big record's
// buffer is let go.
constexpr size_t keptBuffer = 64 * 1024;

}  // namespace

std::string shellNonce(char dir, uint64_t n) {
  std::string nonce(12, '\0');
  nonce[0] = dir;
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<char>(n >> (56 - 8 * i) & 0xFF);
  return nonce;
}

std::string shellLinkKey(std::string_view pairKey, std::string_view nonce) {
  std::string material;
  material.reserve(pairKey.size() + labels::shellLink.size() + nonce.size());
  material += pairKey;
  material += labels::shellLink;
  material += nonce;
  return sha256Raw(material);
}

shellConn::shellConn(netConn& rw, std::string key, char sendDir, char recvDir)
    : rw_(rw), cipher_(key), sendDir_(sendDir), recvDir_(recvDir) {}

result<void> shellConn::send(char kind, std::string_view payload) {
  // Length, sealed kind and payload, tag: sealed straight into the frame,
  // written at once.
  const size_t sealed = 1 + payload.size() + aesGcmKeyed::tagSize;
  std::lock_guard lk(writeMu_);
  frame_.resize(4 + sealed);
  char* f = frame_.data();
  f[0] = static_cast<char>(sealed >> 24 & 0xFF);
  f[1] = static_cast<char>(sealed >> 16 & 0xFF);
  f[2] = static_cast<char>(sealed >> 8 & 0xFF);
  f[3] = static_cast<char>(sealed & 0xFF);
  cipher_.seal(shellNonce(sendDir_, sendN_), {std::string_view(&kind, 1), payload}, f + 4);
  sendN_++;
  // The connection writes straight through, so there is nothing left to flush.
  auto r = rw_.writeAll(frame_.data(), frame_.size());
  if (frame_.capacity() > keptBuffer) std::string().swap(frame_);
  return r;
}

result<shellConn::record> shellConn::recv() {
  unsigned char head[4];
  if (auto r = readFull(rw_, head, 4); !r) return fail(r.error());
  uint32_t n = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
  if (n < shellMinFrame || n > shellMaxFrame) return fail(badFrame);
  sealed_.resize(n);
  auto got = readFull(rw_, sealed_.data(), n);
  record rec;
  rec.payload.resize(n - 1 - aesGcmKeyed::tagSize);
  bool opened = got && cipher_.open(shellNonce(recvDir_, recvN_), sealed_,
                                    {std::span<char>(&rec.kind, 1), std::span<char>(rec.payload)});
  if (sealed_.capacity() > keptBuffer) std::string().swap(sealed_);
  if (!got) return fail(got.error());
  if (!opened) return fail(badFrame);
  recvN_++;
  return rec;
}

uint64_t shellConn::sent() const {
  std::lock_guard lk(writeMu_);
  return sendN_;
}

result<std::unique_ptr<shellConn>> newShellConn(netConn& rw, std::string_view pairKey, std::string_view nonce,
                                                bool pcSide) {
  std::string key = shellLinkKey(pairKey, nonce);
  if (key.size() != 32) return fail("shell link: no cipher");
  return std::make_unique<shellConn>(rw, std::move(key), pcSide ? shellFromPC : shellFromMac,
                                     pcSide ? shellFromMac : shellFromPC);
}

}  // namespace kv
