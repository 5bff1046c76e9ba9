#include "base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv {
namespace {

struct ctxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

constexpr size_t kNonce = 12, kTag = 16;

// SHA-256 looked up once: EVP_sha256() makes OpenSSL look the algorithm up
// again (locks, a table search) on every use.
const EVP_MD* sha256MD() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md ? md : EVP_sha256();
}

// HMAC-SHA-256 contexts keyed once and used again. Making one (looking up
// two algorithms, deriving the key's pads) costs several times the MAC of a
// short text, and every signed request checks one. The pool keeps contexts
// of one key (the latest one used); others are made and freed per call.
class hmacPool {
 public:
  EVP_MAC_CTX* take(std::string_view key) {
    {
      std::lock_guard lk(mu_);
      if (key == key_ && !free_.empty()) {
        EVP_MAC_CTX* c = free_.back();
        free_.pop_back();
        // The same key again: only the running state is reset.
        if (EVP_MAC_init(c, nullptr, 0, nullptr) == 1) return c;
        EVP_MAC_CTX_free(c);
      }
    }
    return fresh(key);
  }
  void give(std::string_view key, EVP_MAC_CTX* c) {
    {
      std::lock_guard lk(mu_);
      if (key != key_ && free_.empty()) key_.assign(key);
      if (key == key_ && free_.size() < maxKept) {
        free_.push_back(c);
        return;
      }
    }
    EVP_MAC_CTX_free(c);
  }

 private:
  static constexpr std::size_t maxKept = 64;

  static EVP_MAC_CTX* fresh(std::string_view key) {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return nullptr;
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
    if (!c) return nullptr;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    // A null key would mean "the key set before": an empty one still needs an address.
    static const unsigned char none = 0;
    const unsigned char* k = key.empty() ? &none : u8(key);
    if (EVP_MAC_init(c, k, key.size(), params) != 1) {
      EVP_MAC_CTX_free(c);
      return nullptr;
    }
    return c;
  }

  std::mutex mu_;
  std::string key_;
  std::vector<EVP_MAC_CTX*> free_;
};

hmacPool& hmacContexts() {
  static auto* p = new hmacPool;  // never destroyed: a thread may sign while the process ends
  return *p;
}

}  // namespace

std::string sha256Raw(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, sha256MD(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256Raw(data)); }

sha256Stream::sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256MD(), nullptr);
}

sha256Stream::~sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void sha256Stream::add(std::string_view piece) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), piece.data(), piece.size());
}

std::string sha256Stream::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string hmacSha256Raw(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  auto& pool = hmacContexts();
  EVP_MAC_CTX* c = pool.take(key);
  size_t len = 0;
  if (!c || EVP_MAC_update(c, u8(data), data.size()) != 1 || EVP_MAC_final(c, out, &len, sizeof out) != 1) {
    // Never a MAC of nothing: fall back on the one-shot form.
    if (c) EVP_MAC_CTX_free(c);
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), u8(data), data.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
  }
  pool.give(key, c);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hmacSha256Hex(std::string_view key, std::string_view data) { return hexEncode(hmacSha256Raw(key, data)); }

std::string hexEncode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

result<std::string> hexDecode(std::string_view hex) {
  if (hex.size() % 2) return fail("odd length hex");
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); i++) {
    int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("bad hex");
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  static const char* al = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint8_t(bytes[i]) << 16 | uint8_t(bytes[i + 1]) << 8 | uint8_t(bytes[i + 2]);
    out.push_back(al[v >> 18]);
    out.push_back(al[(v >> 12) & 63]);
    out.push_back(al[(v >> 6) & 63]);
    out.push_back(al[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest) {
    uint32_t v = uint8_t(bytes[i]) << 16 | (rest == 2 ? uint8_t(bytes[i + 1]) << 8 : 0);
    out.push_back(al[v >> 18]);
    out.push_back(al[(v >> 12) & 63]);
    out.push_back(rest == 2 ? al[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

result<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4) return fail("illegal base64 data");
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int a = val(text[i]), b = val(text[i + 1]);
    int c = text[i + 2] == '=' && last ? -2 : val(text[i + 2]);
    int d = text[i + 3] == '=' && last ? -2 : val(text[i + 3]);
    if (a < 0 || b < 0 || c == -1 || d == -1 || (c == -2 && d != -2)) return fail("illegal base64 data");
    uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c < 0 ? 0 : c) << 6 | uint32_t(d < 0 ? 0 : d);
    out.push_back(char(v >> 16));
    if (c >= 0) out.push_back(char(v >> 8));
    if (d >= 0) out.push_back(char(v));
    // Non-canonical trailing bits are refused so one text has one meaning.
    if (c == -2 && (v & 0xffff)) return fail("illegal base64 data");
    if (d == -2 && c >= 0 && (v & 0xff)) return fail("illegal base64 data");
  }
  return out;
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // Without a working random source nothing secret can be made: stop here.
    std::abort();
  }
  return out;
}

std::string randHex(size_t nBytes) { return hexEncode(randomBytes(nBytes)); }

uint32_t randomBelow(uint32_t bound) {
  if (bound <= 1) return 0;
  uint32_t limit = UINT32_MAX - UINT32_MAX % bound;  // values at or above are rejected
  for (;;) {
    uint32_t v;
    std::string b = randomBytes(4);
    std::memcpy(&v, b.data(), 4);
    if (v < limit) return v % bound;
  }
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string aesGcmSealNonce(std::string_view key32, std::string_view nonce12, std::string_view plain,
                            std::string_view aad) {
  std::unique_ptr<EVP_CIPHER_CTX, ctxFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(plain.size() + kTag, '\0');
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (key32.size() != 32 || nonce12.size() != kNonce || !ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key32), u8(nonce12)) != 1)
    std::abort();  // only reachable through a programming error
  if (!aad.empty()) EVP_EncryptUpdate(ctx.get(), nullptr, &len, u8(aad), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx.get(), o, &len, u8(plain), static_cast<int>(plain.size()));
  int fin = 0;
  EVP_EncryptFinal_ex(ctx.get(), o + len, &fin);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, o + plain.size());
  return out;
}

result<std::string> aesGcmOpenNonce(std::string_view key32, std::string_view nonce12, std::string_view ct,
                                    std::string_view aad) {
  if (key32.size() != 32 || nonce12.size() != kNonce) return fail("bad key");
  if (ct.size() < kTag) return fail("ciphertext too short");
  std::unique_ptr<EVP_CIPHER_CTX, ctxFree> ctx(EVP_CIPHER_CTX_new());
  size_t n = ct.size() - kTag;
  std::string out(n, '\0');
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key32), u8(nonce12)) != 1)
    return fail("cipher init");
  if (!aad.empty()) EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(aad), static_cast<int>(aad.size()));
  EVP_DecryptUpdate(ctx.get(), o, &len, u8(ct), static_cast<int>(n));
  std::string tag(ct.substr(n));
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data());
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1) return fail("cipher: message authentication failed");
  return out;
}

aesGcmKeyed::aesGcmKeyed(std::string_view key32) : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
  // The key schedule and the hash key are made here once; per record only
  // the nonce changes.
  if (key32.size() != 32 || !enc_ || !dec_ ||
      EVP_EncryptInit_ex(enc_, EVP_aes_256_gcm(), nullptr, u8(key32), nullptr) != 1 ||
      EVP_DecryptInit_ex(dec_, EVP_aes_256_gcm(), nullptr, u8(key32), nullptr) != 1)
    std::abort();  // only reachable through a programming error
}

aesGcmKeyed::~aesGcmKeyed() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

void aesGcmKeyed::seal(std::string_view nonce12, std::initializer_list<std::string_view> parts, char* out) {
  if (nonce12.size() != kNonce || EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, u8(nonce12)) != 1)
    std::abort();  // only reachable through a programming error
  auto* o = reinterpret_cast<unsigned char*>(out);
  for (std::string_view p : parts) {
    int len = 0;
    if (p.empty()) continue;
    EVP_EncryptUpdate(enc_, o, &len, u8(p), static_cast<int>(p.size()));
    o += p.size();
  }
  int fin = 0;
  EVP_EncryptFinal_ex(enc_, o, &fin);
  EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_GET_TAG, kTag, o);
}

bool aesGcmKeyed::open(std::string_view nonce12, std::string_view sealed, std::initializer_list<std::span<char>> outs) {
  if (nonce12.size() != kNonce || sealed.size() < kTag) return false;
  size_t n = sealed.size() - kTag, want = 0;
  for (auto o : outs) want += o.size();
  if (want != n || EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, u8(nonce12)) != 1) return false;
  const unsigned char* in = u8(sealed);
  for (auto o : outs) {
    int len = 0;
    if (o.empty()) continue;
    EVP_DecryptUpdate(dec_, reinterpret_cast<unsigned char*>(o.data()), &len, in, static_cast<int>(o.size()));
    in += o.size();
  }
  unsigned char tag[kTag];
  std::memcpy(tag, in, kTag);
  EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, kTag, tag);
  unsigned char rest[16];
  int fin = 0;
  return EVP_DecryptFinal_ex(dec_, rest, &fin) == 1;
}

std::string aesGcmSealRaw(std::string_view key32, std::string_view plain, std::string_view aad) {
  std::string nonce = randomBytes(kNonce);
  return nonce + aesGcmSealNonce(key32, nonce, plain, aad);
}

result<std::string> aesGcmOpenRaw(std::string_view key32, std::string_view sealed, std::string_view aad) {
  if (sealed.size() < kNonce + kTag) return fail("ciphertext too short");
  return aesGcmOpenNonce(key32, sealed.substr(0, kNonce), sealed.substr(kNonce), aad);
}

std::string aesGcmSeal(std::string_view key32, std::string_view plain) {
  return base64Encode(aesGcmSealRaw(key32, plain));
}

result<std::string> aesGcmOpen(std::string_view key32, std::string_view text) {
  auto raw = base64Decode(text);
  if (!raw) return fail(raw.error());
  return aesGcmOpenRaw(key32, *raw);
}

bool ed25519Verify(std::string_view pub, std::string_view message, std::string_view sig) {
  if (pub.size() != 32 || sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, ctxFree> key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(pub), pub.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, ctxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), u8(sig), sig.size(), u8(message), message.size()) == 1;
}

}  // namespace kv
