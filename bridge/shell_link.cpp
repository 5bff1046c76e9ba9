#include "bridge/shell_link.h"

#include "base/crypto.h"
#include "core/sign.h"

namespace kv {

namespace {

void putU32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24 & 0xFF);
  out += static_cast<char>(v >> 16 & 0xFF);
  out += static_cast<char>(v >> 8 & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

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
    : rw_(rw), key_(std::move(key)), sendDir_(sendDir), recvDir_(recvDir) {}

result<void> shellConn::send(char kind, std::string_view payload) {
  std::string plain;
  plain.reserve(1 + payload.size());
  plain += kind;
  plain += payload;
  std::lock_guard lk(writeMu_);
  std::string sealed = aesGcmSealNonce(key_, shellNonce(sendDir_, sendN_), plain);
  sendN_++;
  std::string frame;
  frame.reserve(4 + sealed.size());
  putU32(frame, static_cast<uint32_t>(sealed.size()));
  frame += sealed;
  // One write per record; the connection writes straight through, so there
  // is nothing left to flush.
  return rw_.writeAll(frame);
}

result<shellConn::record> shellConn::recv() {
  unsigned char head[4];
  if (auto r = readFull(rw_, head, 4); !r) return fail(r.error());
  uint32_t n = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
  if (n < shellMinFrame || n > shellMaxFrame) return fail(badFrame);
  std::string sealed(n, '\0');
  if (auto r = readFull(rw_, sealed.data(), n); !r) return fail(r.error());
  auto plain = aesGcmOpenNonce(key_, shellNonce(recvDir_, recvN_), sealed);
  if (!plain || plain->empty()) return fail(badFrame);
  recvN_++;
  return record{(*plain)[0], plain->substr(1)};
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
