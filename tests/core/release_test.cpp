// The signed release manifest as the account service serves it.
#include "core/release.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/crypto.h"
#include "core/accountapi.h"
#include "tests/support/fake_account.h"
#include "tests/support/test_release.h"

namespace kv {
namespace {

const std::string goodManifest =
    R"({"version":"1.5.0","artifacts":{"windows-amd64-ffmpeg":{"file":"ffmpeg-7.1.zip","sha256":"AB12"},)"
    R"("windows-amd64":{"file":"Kelvara.exe","sha256":"cd34"}}})";

TEST(ServerRelease, OnlyAManifestSignedByTheKeyIsTaken) {
  test::fakeAccount svc;
  test::testSigner key, other;
  auto answer = [](int status, std::string body) {
    return [status, body](const httpRequest&) { return httpResponse::jsonText(status, body); };
  };
  auto signedBy = [](const test::testSigner& k, const std::string& manifest, const std::string& signedText) {
    return json{{"manifest", manifest}, {"sig", base64Encode(k.sign(signedText))}}.dump();
  };
  const std::string notSigned = releaseTexts::unsigned_;
  const std::string none = releaseTexts::noRelease;
  struct tcase {
    const char* name;
    std::function<httpResponse(const httpRequest&)> serve;
    std::string wantErr;  // empty: the good manifest; "*": any error but these two
  };
  tcase cases[] = {
      {"signed by the key", answer(200, signedBy(key, goodManifest, goodManifest)), ""},
      {"signature of another text", answer(200, signedBy(key, goodManifest, goodManifest + " ")), notSigned},
      {"signed by another key", answer(200, signedBy(other, goodManifest, goodManifest)), notSigned},
      {"no signature", answer(200, json{{"manifest", goodManifest}}.dump()), notSigned},
      {"signature not Base64", answer(200, json{{"manifest", goodManifest}, {"sig", "not base64!"}}.dump()), notSigned},
      {"Base64 of a short signature", answer(200, json{{"manifest", goodManifest}, {"sig", "AAAA"}}.dump()), notSigned},
      {"another status", answer(404, signedBy(key, goodManifest, goodManifest)), none},
      {"not JSON", answer(200, "<html>"), none},
      {"manifest not a text", answer(200, R"({"manifest":{"version":"1"},"sig":""})"), none},
      {"signature not a text", answer(200, json{{"manifest", goodManifest}, {"sig", 5}}.dump()), none},
      {"longer than 256 KiB",
       answer(200, json{{"manifest", goodManifest + std::string(300 << 10, ' ')}, {"sig", ""}}.dump()), none},
      {"envelope keys in another case",
       answer(200, json{{"Manifest", goodManifest}, {"SIG", base64Encode(key.sign(goodManifest))}}.dump()), ""},
      {"signed manifest that is no release", answer(200, signedBy(key, "[1]", "[1]")),
       "update manifest: not an object"},
      {"signed manifest that is no JSON", answer(200, signedBy(key, "{", "{")), "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.answerRaw(accountPaths::updatesStable, c.serve);
    auto r = serverRelease({.base = svc.base(), .publicKey = key.publicKey()});
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(r->Version, "1.5.0");
      ASSERT_EQ(r->Artifacts.size(), 2u);
      EXPECT_EQ(r->Artifacts.at("windows-amd64-ffmpeg"), (updateArtifact{"ffmpeg-7.1.zip", "AB12"}));
    } else if (c.wantErr == "*") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().msg.starts_with("update manifest: ")) << r.error().msg;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().msg, c.wantErr);
    }
  }
  // The request is a plain GET, without the client header or a token.
  auto seen = svc.requestsTo(accountPaths::updatesStable);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().method, "GET");
  EXPECT_FALSE(seen.back().headers.has("Authorization"));

  // The built-in key did not sign this one.
  svc.answerRaw(accountPaths::updatesStable, answer(200, signedBy(key, goodManifest, goodManifest)));
  auto builtin = serverRelease({.base = svc.base(), .publicKey = {}});
  ASSERT_FALSE(builtin);
  EXPECT_EQ(builtin.error().msg, notSigned);
  EXPECT_EQ(releasePublicKey().size(), 32u);
}

TEST(ServerRelease, AFailedRequestGivesItsOwnError) {
  std::string base;
  {
    test::fakeAccount svc;
    base = svc.base();
  }
  auto r = serverRelease({.base = base, .publicKey = std::string(32, 'k')});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg, releaseTexts::noRelease);
  EXPECT_NE(r.error().msg, releaseTexts::unsigned_);
}

TEST(ServerRelease, ManifestShapes) {
  struct tcase {
    const char* text;
    bool ok;
  };
  tcase cases[] = {
      {R"({"version":"2","artifacts":{}})", true},
      {R"({"version":"2"})", true},
      {R"({"version":"2","artifacts":null,"other":[1]})", true},
      {R"({"version":2})", false},
      {R"({"artifacts":[]})", false},
      {R"({"artifacts":{"x":"file.zip"}})", false},
      {R"({"artifacts":{"x":{"file":1}}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseUpdateRelease(c.text);
    EXPECT_EQ(bool(r), c.ok);
  }
}

TEST(ServerRelease, KeysAreMatchedWithoutRegardToCase) {
  auto r = parseUpdateRelease(
      R"({"Version":"1.5.0","ARTIFACTS":{"windows-amd64":{"File":"Kelvara.exe","Sha256":"ab"}},"Other":1})");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->Version, "1.5.0");
  ASSERT_EQ(r->Artifacts.size(), 1u);
  EXPECT_EQ(r->Artifacts.at("windows-amd64"), (updateArtifact{"Kelvara.exe", "ab"}));
  // The exact name wins over another spelling, wherever it stands.
  r = parseUpdateRelease(R"({"VERSION":"1.0.0","version":"2.0.0"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Version, "2.0.0");
  // Platform names are names, not keys of the record: they stay as written.
  r = parseUpdateRelease(R"({"version":"2.0.0","artifacts":{"Windows-AMD64":{"file":"x.exe"}}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Artifacts.count("windows-amd64"), 0u);
}

}  // namespace
}  // namespace kv
