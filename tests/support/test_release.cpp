#include "tests/support/test_release.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>

namespace kv::test {

testSigner::testSigner() {
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(c);
  EVP_PKEY_keygen(c, &k);
  EVP_PKEY_CTX_free(c);
  key_ = k;
  pub_.resize(32);
  size_t n = pub_.size();
  EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub_.data()), &n);
}

testSigner::~testSigner() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string testSigner::sign(const std::string& message) const {
  std::string sig(64, '\0');
  size_t n = sig.size();
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestSignInit(c, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
  EVP_DigestSign(c, reinterpret_cast<unsigned char*>(sig.data()), &n,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(c);
  return sig;
}

namespace {

void le16(std::string& s, uint32_t v) {
  s += char(v & 0xff);
  s += char((v >> 8) & 0xff);
}
void le32(std::string& s, uint32_t v) {
  le16(s, v & 0xffff);
  le16(s, v >> 16);
}

}  // namespace

std::string makeZip(const std::vector<zipEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    std::string name = e.folder && !e.name.ends_with('/') ? e.name + "/" : e.name;
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    uint32_t size = static_cast<uint32_t>(e.data.size());
    uint32_t at = static_cast<uint32_t>(out.size());
    le32(out, 0x04034b50);
    le16(out, 10), le16(out, 0x0800), le16(out, 0);  // version, UTF-8 names, stored
    le16(out, 0), le16(out, 0x21);                   // time, date
    le32(out, crc), le32(out, size), le32(out, size);
    le16(out, static_cast<uint32_t>(name.size())), le16(out, 0);
    out += name;
    out += e.data;
    le32(central, 0x02014b50);
    le16(central, 20), le16(central, 10), le16(central, 0x0800), le16(central, 0);
    le16(central, 0), le16(central, 0x21);
    le32(central, crc), le32(central, size), le32(central, size);
    le16(central, static_cast<uint32_t>(name.size())), le16(central, 0), le16(central, 0);
    le16(central, 0), le16(central, 0);
    le32(central, e.folder ? 0x10 : 0);  // the DOS folder attribute
    le32(central, at);
    central += name;
  }
  uint32_t centralAt = static_cast<uint32_t>(out.size());
  out += central;
  le32(out, 0x06054b50);
  le16(out, 0), le16(out, 0);
  le16(out, static_cast<uint32_t>(entries.size())), le16(out, static_cast<uint32_t>(entries.size()));
  le32(out, static_cast<uint32_t>(central.size())), le32(out, centralAt);
  le16(out, 0);
  return out;
}

}  // namespace kv::test
