#include "core/sign.h"

#include <charconv>

#include "base/crypto.h"

namespace kv {

std::string sign(std::string_view key, std::string_view text) { return hmacSha256Hex(key, text); }

std::string sha(std::string_view text) { return sha256Hex(text); }

long long parseTS(std::string_view text) {
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  // Parse the magnitude unsigned so that INT64_MIN reads back exactly.
  unsigned long long mag = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mag);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  constexpr unsigned long long maxPos = 9223372036854775807ULL;
  if (neg) {
    if (mag > maxPos + 1) return 0;
    return mag == maxPos + 1 ? static_cast<long long>(-9223372036854775807LL - 1) : -static_cast<long long>(mag);
  }
  if (mag > maxPos) return 0;
  return static_cast<long long>(mag);
}

bool inWindow(long long ts, long long now, long long window, bool inclusive) {
  // Unsigned subtraction gives the exact distance for any two 64-bit values.
  unsigned long long dist = ts >= now ? static_cast<unsigned long long>(ts) - static_cast<unsigned long long>(now)
                                      : static_cast<unsigned long long>(now) - static_cast<unsigned long long>(ts);
  auto w = static_cast<unsigned long long>(window);
  return inclusive ? dist <= w : dist < w;
}

bool validSigned(std::string_view key, std::string_view tsText, std::string_view sig, std::string_view signedText,
                 long long now, long long window, bool inclusive) {
  if (key.empty()) return false;
  if (!inWindow(parseTS(tsText), now, window, inclusive)) return false;
  return constantTimeEqual(sig, sign(key, signedText));
}

std::string msgSig(std::string_view key, std::string_view kind, std::string_view ts, std::string_view body) {
  std::string text;
  text.reserve(labels::msg.size() + kind.size() + ts.size() + 66);
  text += labels::msg;
  text += kind;
  text += '|';
  text += ts;
  text += '|';
  text += sha(body);
  return sign(key, text);
}

bool validMsg(std::string_view key, std::string_view kind, std::string_view ts, std::string_view sig,
              std::string_view body, long long now) {
  if (key.empty()) return false;
  if (!inWindow(parseTS(ts), now, msgWindow, false)) return false;
  return constantTimeEqual(sig, msgSig(key, kind, ts, body));
}

namespace {

std::string derive(std::string_view label, std::string_view key) {
  std::string material(label);
  material += key;
  return sha256Raw(material);
}

}  // namespace

std::string seal(std::string_view key, std::string_view text) { return aesGcmSeal(derive(labels::sealKey, key), text); }

std::optional<std::string> unseal(std::string_view key, std::string_view text) {
  auto plain = aesGcmOpen(derive(labels::sealKey, key), text);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

namespace {

// Keys only the nonces of sealOwn; it never leaves the PC.
constexpr std::string_view ownNonceLabel = "kelvara-own-nonce|";

std::string ownNonce(std::string_view key, std::string_view text) {
  return hmacSha256Raw(derive(ownNonceLabel, key), text).substr(0, 12);
}

}  // namespace

std::string sealOwn(std::string_view key, std::string_view text) {
  std::string nonce = ownNonce(key, text);
  return base64Encode(nonce + aesGcmSealNonce(derive(labels::sealKey, key), nonce, text));
}

bool sealedOwn(std::string_view key, std::string_view text) {
  auto raw = base64Decode(text);
  if (!raw || raw->size() < 12) return false;
  auto plain = aesGcmOpenRaw(derive(labels::sealKey, key), *raw);
  return plain && constantTimeEqual(raw->substr(0, 12), ownNonce(key, *plain));
}

std::string macFrameKey(std::string_view key) {
  std::string material(labels::macFrameSeal);
  material += key;
  material += labels::macFrame;
  return sha256Raw(material);
}

std::string sealBytes(std::string_view key, std::string_view bytes) {
  return aesGcmSealRaw(derive(labels::sealKey, key), bytes);
}

std::optional<std::string> unsealBytes(std::string_view key, std::string_view sealed) {
  auto plain = aesGcmOpenRaw(derive(labels::sealKey, key), sealed);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

std::string encryptCred(std::string_view pairKey, std::string_view user, std::string_view password) {
  if (pairKey.empty() || user.empty() || password.empty()) return "";
  std::string plain(user);
  plain += '\n';
  plain += password;
  return aesGcmSeal(derive(labels::credKey, pairKey), plain);
}

std::optional<sharedCred> decryptCred(std::string_view pairKey, std::string_view text) {
  if (pairKey.empty() || text.empty()) return std::nullopt;
  auto plain = aesGcmOpen(derive(labels::credKey, pairKey), text);
  if (!plain) return std::nullopt;
  auto nl = plain->find('\n');
  if (nl == std::string::npos) return std::nullopt;
  sharedCred c{plain->substr(0, nl), plain->substr(nl + 1)};
  if (c.user.empty() || c.password.empty()) return std::nullopt;
  return c;
}

}  // namespace kv
