#include <gtest/gtest.h>

#include <atomic>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto.h"

using namespace kv;

namespace {
std::string unhex(std::string_view h) { return *hexDecode(h); }
}  // namespace

TEST(Crypto, Sha256Vectors) {
  // FIPS 180-2 examples.
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Crypto, HmacSha256Rfc4231) {
  struct {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (auto& c : cases) EXPECT_EQ(hmacSha256Hex(c.key, c.data), c.mac);
  // Contexts are kept and used again: the same answers with the key
  // changing on every call, and from many threads at once.
  for (int round = 0; round < 3; round++)
    for (auto& c : cases) EXPECT_EQ(hmacSha256Hex(c.key, c.data), c.mac) << round;
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> signers;
    for (int t = 0; t < 8; t++)
      signers.emplace_back([&, t] {
        for (int i = 0; i < 200; i++) {
          auto& c = cases[(t + i) % 2];  // two keys, interleaved across threads
          if (hmacSha256Hex(c.key, c.data) != c.mac) wrong++;
        }
      });
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(hmacSha256Hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, AesGcmNistVector) {
  // NIST GCM test case 16 (256-bit key, with additional data).
  std::string key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  std::string iv = unhex("cafebabefacedbaddecaf888");
  std::string pt = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
      "ba637b39");
  std::string aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  std::string ct = aesGcmSealNonce(key, iv, pt, aad);
  EXPECT_EQ(
      hexEncode(ct),
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
      "0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b");
  auto back = aesGcmOpenNonce(key, iv, ct, aad);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pt);
  EXPECT_FALSE(aesGcmOpenNonce(key, iv, ct, "other aad"));
}

TEST(Crypto, SealOpenRoundTripAndTamper) {
  std::string key = sha256Raw("k");
  std::string sealed = aesGcmSeal(key, "secret text");
  auto raw = base64Decode(sealed);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 12 + 11 + 16);
  EXPECT_EQ(*aesGcmOpen(key, sealed), "secret text");
  EXPECT_NE(aesGcmSeal(key, "secret text"), sealed);  // fresh nonce each time
  std::string bad = *raw;
  bad[15] ^= 1;
  EXPECT_FALSE(aesGcmOpen(key, base64Encode(bad)));
  EXPECT_FALSE(aesGcmOpen(key, "not base64!"));
  EXPECT_FALSE(aesGcmOpen(key, base64Encode("short")));
  EXPECT_FALSE(aesGcmOpen(sha256Raw("other"), sealed));
}

TEST(Crypto, KeyedAesGcmMatchesTheOneShotFormWhateverTheSplit) {
  const std::string key = sha256Raw("keyed");
  std::string plain(100, '\0');
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<char>(i * 7 + 3);
  const std::string_view p(plain);
  aesGcmKeyed k(key);
  // Part boundaries inside and across cipher blocks, empty parts, one byte.
  const std::pair<size_t, size_t> splits[] = {{100, 0}, {1, 99}, {0, 0}, {15, 17}, {16, 16}};
  int n = 0;
  for (auto [a, b] : splits) {
    const std::string nonce = "nonce-" + std::to_string(100000 + n++);
    SCOPED_TRACE(nonce);
    const std::string want = aesGcmSealNonce(key, nonce, plain);
    // The key is reused for every nonce; the parts are joined in order.
    std::string out(plain.size() + aesGcmKeyed::tagSize, '?');
    k.seal(nonce, {p.substr(0, a), p.substr(a, b), p.substr(a + b)}, out.data());
    EXPECT_EQ(hexEncode(out), hexEncode(want));

    std::string head(a, '\0'), rest(plain.size() - a, '\0');
    ASSERT_TRUE(k.open(nonce, want, {std::span<char>(head), std::span<char>(rest)}));
    EXPECT_EQ(head + rest, plain);
  }

  // In place: the plain text where its ciphertext goes.
  std::string buf = plain + std::string(aesGcmKeyed::tagSize, '\0');
  k.seal("in-place-123", {std::string_view(buf.data(), plain.size())}, buf.data());
  EXPECT_EQ(buf, aesGcmSealNonce(key, "in-place-123", plain));

  // Refusals leave the key usable for the next record.
  std::string sealed = aesGcmSealNonce(key, "refusals-123", plain);
  std::string out(plain.size(), '\0');
  std::string tampered = sealed;
  tampered[3] ^= 1;
  EXPECT_FALSE(k.open("refusals-123", tampered, {std::span<char>(out)}));
  EXPECT_FALSE(k.open("refusals-124", sealed, {std::span<char>(out)}));
  EXPECT_FALSE(k.open("short", sealed, {std::span<char>(out)}));
  std::string small(plain.size() - 1, '\0');
  EXPECT_FALSE(k.open("refusals-123", sealed, {std::span<char>(small)}));
  EXPECT_FALSE(k.open("refusals-123", sealed.substr(0, 15), {}));
  ASSERT_TRUE(k.open("refusals-123", sealed, {std::span<char>(out)}));
  EXPECT_EQ(out, plain);
}

TEST(Crypto, Ed25519Rfc8032) {
  // RFC 8032 test 2 (one-byte message).
  std::string pub = unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  std::string sig = unhex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
      "b0"
      "0d291612bb0c00");
  std::string msg = unhex("72");
  EXPECT_TRUE(ed25519Verify(pub, msg, sig));
  EXPECT_FALSE(ed25519Verify(pub, "s", sig));
  std::string bad = sig;
  bad[0] ^= 1;
  EXPECT_FALSE(ed25519Verify(pub, msg, bad));
  EXPECT_FALSE(ed25519Verify(pub.substr(1), msg, sig));
}

TEST(Crypto, Base64AndHex) {
  struct {
    std::string plain, b64;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (auto& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.b64);
    EXPECT_EQ(*base64Decode(c.b64), c.plain);
  }
  for (const char* bad : {"Zg=", "Z===", "Zh==", "Zm9v!A==", "=Zm9", "Zg==Zg=="})
    EXPECT_FALSE(base64Decode(bad)) << bad;
  EXPECT_EQ(hexEncode("\x01\xab"), "01ab");
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

TEST(Crypto, RandomAndCompare) {
  EXPECT_EQ(randHex(16).size(), 32u);
  EXPECT_NE(randHex(16), randHex(16));
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
  int counts[3] = {};
  for (int i = 0; i < 3000; i++) counts[randomBelow(3)]++;
  for (int c : counts) EXPECT_GT(c, 800);
}
