// The fetch over https, the service vouched for by the trust store.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/files.h"
#include "streamhost/mediafetch.h"
#include "tests/core/testutil.h"
#include "tests/support/fake_account.h"
#include "tests/support/test_release.h"

namespace kv {
namespace {

TEST(FetchFFmpegTLS, ManifestAndPackageComeOverHttps) {
  test::fakeAccount svc(test::fakeAccount::options{true});
  test::testSigner key;
  testing::tempDir dir("ffetch-tls");
  auto ca = dir.path() / "ca.pem";
  ASSERT_TRUE(writeFileAtomic(ca, svc.certPem()));
  // Big enough to come in many pieces.
  std::string exe = randomBytes(3 << 20);
  std::string zip = test::makeZip({{"ffmpeg.exe", exe}});
  std::string manifest =
      json{{"version", "2"}, {"artifacts", {{ffmpegArtifact, {{"file", "f.zip"}, {"sha256", sha256Hex(zip)}}}}}}.dump();
  std::string body = json{{"manifest", manifest}, {"sig", base64Encode(key.sign(manifest))}}.dump();
  svc.answerRaw("/v1/updates/stable", [body](const httpRequest&) { return httpResponse::jsonText(200, body); });
  svc.answerRaw("/dl/f.zip", [zip](const httpRequest&) {
    httpResponse r;
    r.body = zip;
    return r;
  });
  testing::envGuard g{{"SSL_CERT_FILE", ca.string()}};
  mediaFetch f;
  f.at.localAppData = (dir.path() / "local").string();
  f.base = "https://localhost:" + std::to_string(svc.port());
  f.release = [&] { return serverRelease({.base = f.base, .publicKey = key.publicKey()}); };
  mediaFetcher fetcher;
  auto got = fetcher.fetchFFmpeg(f);
  ASSERT_TRUE(got) << got.error().msg;
  std::ifstream in(bundledFFmpeg(f.at), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_TRUE(ss.str() == exe);
}

}  // namespace
}  // namespace kv
