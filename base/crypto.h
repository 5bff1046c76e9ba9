// Cryptography on OpenSSL's libcrypto. Nothing here is hand-rolled.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace kv {

std::string sha256Raw(std::string_view data);  // 32 bytes
std::string sha256Hex(std::string_view data);  // lower-case hex
// SHA-256 of data given in pieces, for what is hashed while it is written.
class sha256Stream {
 public:
  sha256Stream();
  ~sha256Stream();
  sha256Stream(const sha256Stream&) = delete;
  sha256Stream& operator=(const sha256Stream&) = delete;
  void add(std::string_view piece);
  // The digest as lower-case hex; the stream is done after it.
  std::string hex();

 private:
  void* ctx_;
};

std::string hmacSha256Raw(std::string_view key, std::string_view data);
std::string hmacSha256Hex(std::string_view key, std::string_view data);

std::string hexEncode(std::string_view bytes);
result<std::string> hexDecode(std::string_view hex);
std::string base64Encode(std::string_view bytes);
// Standard alphabet with padding; whitespace is not accepted.
result<std::string> base64Decode(std::string_view text);

// Secure random bytes from the system's source.
std::string randomBytes(size_t n);
// n random bytes as 2n lower-case hex digits.
std::string randHex(size_t nBytes);
// A uniform integer in [0, bound) by rejection sampling.
uint32_t randomBelow(uint32_t bound);

// Constant-time equality; different lengths compare unequal at once.
bool constantTimeEqual(std::string_view a, std::string_view b);

// AES-256-GCM with a 32-byte key. The raw form is nonce(12) | ciphertext | tag(16);
// aad is optional additional authenticated data.
std::string aesGcmSealRaw(std::string_view key32, std::string_view plain, std::string_view aad = {});
result<std::string> aesGcmOpenRaw(std::string_view key32, std::string_view sealed, std::string_view aad = {});
// Explicit nonce variants for record links that count their nonces.
std::string aesGcmSealNonce(std::string_view key32, std::string_view nonce12, std::string_view plain,
                            std::string_view aad = {});
result<std::string> aesGcmOpenNonce(std::string_view key32, std::string_view nonce12, std::string_view cipherAndTag,
                                    std::string_view aad = {});

// AES-256-GCM (no additional data) under one key for a run of records: the
// key is set up once and each record only sets its nonce. seal and open may
// run on two threads at once, each of them on one thread at a time.
class aesGcmKeyed {
 public:
  static constexpr size_t tagSize = 16;
  // A key of other than 32 bytes is a programming error (aborts).
  explicit aesGcmKeyed(std::string_view key32);
  ~aesGcmKeyed();
  aesGcmKeyed(const aesGcmKeyed&) = delete;
  aesGcmKeyed& operator=(const aesGcmKeyed&) = delete;

  // Seals the parts, joined in order, under nonce12: their ciphertext to out
  // (as many bytes as the parts hold), then the tag. A part may lie exactly
  // where its own ciphertext goes (in place).
  void seal(std::string_view nonce12, std::initializer_list<std::string_view> parts, char* out);
  // Opens sealed (ciphertext, then the tag) into the outs in order, whose
  // sizes add up to the ciphertext's; false (the outs then hold nothing
  // useful) when it does not open under nonce12.
  bool open(std::string_view nonce12, std::string_view sealed, std::initializer_list<std::span<char>> outs);

 private:
  evp_cipher_ctx_st* enc_;
  evp_cipher_ctx_st* dec_;
};

// The raw form as standard Base64.
std::string aesGcmSeal(std::string_view key32, std::string_view plain);
result<std::string> aesGcmOpen(std::string_view key32, std::string_view base64Text);

// Ed25519 signature check with a 32-byte public key and 64-byte signature.
bool ed25519Verify(std::string_view publicKey32, std::string_view message, std::string_view signature64);

}  // namespace kv
