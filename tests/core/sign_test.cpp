#include "core/sign.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

#include "base/crypto.h"

namespace kv {
namespace {

const std::string key = "3f1c0e6a9b8d7c6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d2e";

TEST(Labels, LengthsAreFixedAndAllDistinctFromEachOtherAndFromKinds) {
  struct want {
    std::string_view label;
    size_t len;
  };
  for (auto [label, len] : {want{labels::info, 5}, want{labels::msg, 4}, want{labels::stream, 7}, want{labels::drop, 5},
                            want{labels::dragout, 8}, want{labels::shell, 6}, want{labels::file, 5},
                            want{labels::credKey, 16}, want{labels::sealKey, 16}, want{labels::codeKey, 16},
                            want{labels::pairKeyFor, 16}, want{labels::macFrame, 17}, want{labels::macInput, 16}}) {
    EXPECT_EQ(label.size(), len) << label;
    EXPECT_EQ(label.back(), '|') << label;
  }
  EXPECT_EQ(labels::clipImage, "clipimg");
  EXPECT_EQ(labels::updateArtifact, "updateArtifact");
  EXPECT_EQ(labels::shellLink.size(), 7u);
  EXPECT_EQ(labels::macWindowStream.size(), 15u);
  EXPECT_EQ(labels::macFrameSeal, labels::sealKey);

  std::set<std::string_view> seen;
  for (auto& e : labels::all) EXPECT_TRUE(seen.insert(e.value).second) << e.name;
  const char* kinds[] = {"pin",
                         "prepare",
                         "power",
                         "notices",
                         "deviceResources",
                         "deviceAudio",
                         "deviceCloseApp",
                         "taskStartup",
                         "taskStartupSet",
                         "taskServices",
                         "taskServicesOpen",
                         "pcScreen",
                         "accountHandoff",
                         "clip",
                         "openFile",
                         "openReceived",
                         "revealReceived",
                         "desktopRef",
                         "apps",
                         "icon",
                         "appAction",
                         "startapps",
                         "launch",
                         "trayApps",
                         "trayOpen",
                         "gameOpened",
                         "gameCurrent",
                         "memoryHealth",
                         "memoryFix",
                         "updateRelease",
                         "macApps",
                         "macWindowCatalog",
                         "macAppOpen",
                         "macWindowInput"};
  for (auto k : kinds) EXPECT_FALSE(seen.contains(k)) << k;
}

TEST(Sign, IsHmacOfTheKeyTextAndShaIsLowerHex) {
  // RFC 4231 test case 2: the key is used as the bytes of its text.
  EXPECT_EQ(sign("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ParseTS, ReadsSigned64BitDecimalsAndZeroForAnythingElse) {
  struct c {
    const char* in;
    long long want;
  };
  for (auto [in, want] :
       {c{"1700000000", 1700000000}, c{"-5", -5}, c{"+7", 7}, c{"0", 0}, c{"9223372036854775807", LLONG_MAX},
        c{"-9223372036854775808", LLONG_MIN}, c{"9223372036854775808", 0}, c{"-9223372036854775809", 0}, c{"", 0},
        c{"abc", 0}, c{"12x", 0}, c{" 12", 0}, c{"12 ", 0}, c{"-", 0}, c{"0x10", 0}, c{"1.5", 0}}) {
    EXPECT_EQ(parseTS(in), want) << in;
  }
}

TEST(Window, EdgesAndExtremesNeverOverflow) {
  const long long now = 1'700'000'000;
  struct c {
    long long ts;
    bool inclusive, want;
  };
  for (auto [ts, inclusive, want] :
       {c{now, false, true}, c{now - 599, false, true}, c{now + 599, false, true}, c{now - 600, false, false},
        c{now + 600, false, false}, c{now - 600, true, true}, c{now + 600, true, true}, c{now - 601, true, false},
        c{now + 601, true, false}, c{LLONG_MIN, true, false}, c{LLONG_MAX, true, false}, c{0, true, false}}) {
    EXPECT_EQ(inWindow(ts, now, 600, inclusive), want) << ts << " inclusive=" << inclusive;
  }
  // Distances beyond the 64-bit signed range still compare correctly.
  EXPECT_FALSE(inWindow(LLONG_MIN, LLONG_MAX, 600, true));
  EXPECT_FALSE(inWindow(LLONG_MAX, LLONG_MIN, 600, true));
  EXPECT_TRUE(inWindow(LLONG_MIN, LLONG_MIN + 600, 600, true));
  EXPECT_TRUE(inWindow(LLONG_MAX, LLONG_MAX - 599, 600, false));
}

TEST(MsgSig, IsTheSignatureOverLabelKindTimeAndBodyDigest) {
  std::string body = R"({"action":"sleep"})";
  EXPECT_EQ(msgSig(key, "power", "1700000000", body),
            sign(key, std::string(labels::msg) + "power|1700000000|" + sha(body)));
}

TEST(ValidMsg, ChecksKeyWindowAndSignature) {
  const long long now = 1'700'000'000;
  std::string body = "{}";
  auto at = [&](long long ts) { return std::to_string(ts); };
  auto sigAt = [&](long long ts) { return msgSig(key, "apps", at(ts), body); };
  EXPECT_TRUE(validMsg(key, "apps", at(now), sigAt(now), body, now));
  EXPECT_TRUE(validMsg(key, "apps", at(now - 599), sigAt(now - 599), body, now));
  EXPECT_TRUE(validMsg(key, "apps", at(now + 599), sigAt(now + 599), body, now));
  EXPECT_FALSE(validMsg(key, "apps", at(now - 600), sigAt(now - 600), body, now));
  EXPECT_FALSE(validMsg(key, "apps", at(now + 600), sigAt(now + 600), body, now));
  EXPECT_FALSE(validMsg("", "apps", at(now), msgSig("", "apps", at(now), body), body, now));
  EXPECT_FALSE(validMsg(key, "apps", at(now), sigAt(now), body + " ", now));
  EXPECT_FALSE(validMsg(key, "icon", at(now), sigAt(now), body, now));
  EXPECT_FALSE(validMsg(key, "apps", at(now), sigAt(now).substr(1), body, now));
  std::string upper = sigAt(now);
  for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(validMsg(key, "apps", at(now), upper, body, now));
  for (const char* ts : {"", "garbage", "-9223372036854775808", "9223372036854775807"})
    EXPECT_FALSE(validMsg(key, "apps", ts, msgSig(key, "apps", ts, body), body, now)) << ts;
}

TEST(Seal, RoundTripsUnderTheSameKeyOnly) {
  std::string sealed = seal(key, "höhö\nsecret");
  ASSERT_FALSE(sealed.empty());
  EXPECT_NE(seal(key, "höhö\nsecret"), sealed);  // a fresh nonce each time
  EXPECT_EQ(unseal(key, sealed), "höhö\nsecret");
  EXPECT_EQ(unseal(key, seal(key, "")), "");
  EXPECT_FALSE(unseal(key + "0", sealed));
  EXPECT_FALSE(unseal(key, "not base64!"));
  EXPECT_FALSE(unseal(key, base64Encode("short")));
  // The key is SHA-256 of the seal label and the pair key's text.
  auto raw = base64Decode(sealed);
  ASSERT_TRUE(raw);
  auto opened = aesGcmOpenRaw(sha256Raw(std::string(labels::sealKey) + key), *raw);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "höhö\nsecret");
}

TEST(Seal, TheOwnFormOpensAsAnyAndIsKnownAgainOnlyByThePC) {
  const std::string text = R"({"cpu":3,"memory":20})";
  std::string own = sealOwn(key, text);
  // The Mac opens it as any sealed field: same cipher and key.
  auto raw = base64Decode(own);
  ASSERT_TRUE(raw);
  EXPECT_EQ(aesGcmOpenRaw(sha256Raw(std::string(labels::sealKey) + key), *raw).value_or(""), text);
  EXPECT_TRUE(sealedOwn(key, own));
  // A value sealed with a drawn nonce (as the Mac seals), under another
  // key, altered, or not sealed at all is not the PC's own.
  std::string flipped = *raw;
  flipped[0] ^= 1;
  for (const std::string& other : {seal(key, text), sealOwn(key + "0", text), base64Encode(flipped), std::string("x")})
    EXPECT_FALSE(sealedOwn(key, other)) << other;
}

TEST(Cred, SealsUserAndPasswordUnderItsOwnKey) {
  std::string c = encryptCred(key, "tesmora", "p4ss\nword");
  ASSERT_FALSE(c.empty());
  auto got = decryptCred(key, c);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->user, "tesmora");
  EXPECT_EQ(got->password, "p4ss\nword");  // cut at the first line feed only
  EXPECT_FALSE(unseal(key, c));            // not the seal key
  EXPECT_FALSE(decryptCred(key + "x", c));
  EXPECT_FALSE(decryptCred("", c));
  EXPECT_FALSE(decryptCred(key, ""));
  for (auto [u, p] : {std::pair{"", "x"}, std::pair{"x", ""}}) EXPECT_EQ(encryptCred(key, u, p), "");
  EXPECT_EQ(encryptCred("", "u", "p"), "");
  // A text without a line feed, or with an empty part, does not open.
  auto credKey = sha256Raw(std::string(labels::credKey) + key);
  EXPECT_FALSE(decryptCred(key, aesGcmSeal(credKey, "nouser")));
  EXPECT_FALSE(decryptCred(key, aesGcmSeal(credKey, "\npass")));
  EXPECT_FALSE(decryptCred(key, aesGcmSeal(credKey, "user\n")));
  EXPECT_TRUE(decryptCred(key, aesGcmSeal(credKey, "user\npass")));
}

}  // namespace
}  // namespace kv
