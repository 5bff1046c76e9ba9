#include "core/secrets.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/protect.h"
#include "tests/core/testutil.h"

namespace kv {
namespace {

using kv::testing::envGuard;
using kv::testing::tempDir;

// The same table runs on the data-protection interface (Windows, Wine) and
// on the Linux stand-in.
class Secrets : public ::testing::Test {
 protected:
  tempDir dir_{"secrets"};
  envGuard env_{{"TESMORA_HOME", dir_.str()}};
};

TEST_F(Secrets, RoundTripAndDamage) {
  ASSERT_TRUE(saveSecret("mac pässword"));
  EXPECT_EQ(secretPath(), dir_.path() / "secret.bin");
  EXPECT_EQ(loadSecret(), "mac pässword");
  auto text = readFile(secretPath(), 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("pässword"), std::string::npos) << "never in the clear";
  EXPECT_EQ(text->find('\n'), std::string::npos);

  // A line break added by hand still loads.
  ASSERT_TRUE(writeFilePrivate(secretPath(), *text + "\r\n"));
  EXPECT_EQ(loadSecret(), "mac pässword");

  // One flipped byte of the protected form (its last, inside the seal):
  // it reads as absent.
  auto raw = base64Decode(*text);
  ASSERT_TRUE(raw);
  std::string bad = *raw;
  bad.back() ^= 0x01;
  ASSERT_TRUE(writeFilePrivate(secretPath(), base64Encode(bad)));
  EXPECT_EQ(loadSecret(), "");
  EXPECT_FALSE(loadProtected(secretPath()));
  ASSERT_TRUE(writeFilePrivate(secretPath(), "not base64!"));
  EXPECT_EQ(loadSecret(), "");

  // Empty deletes; deleting what is missing is no error.
  EXPECT_TRUE(saveSecret(""));
  EXPECT_FALSE(std::filesystem::exists(secretPath()));
  EXPECT_TRUE(saveSecret(""));
}

TEST_F(Secrets, ShareCred) {
  using cred = std::pair<std::string, std::string>;
  EXPECT_EQ(loadShareCred(), cred{});
  ASSERT_TRUE(saveShareCred("tesmora", "pw"));
  EXPECT_EQ(shareCredPath(), dir_.path() / "share-cred.bin");
  EXPECT_EQ(loadShareCred(), (cred{"tesmora", "pw"}));
  ASSERT_TRUE(saveProtected(shareCredPath(), "u\npart\nrest"));
  EXPECT_EQ(loadShareCred(), (cred{"u", "part\nrest"}));
  ASSERT_TRUE(saveProtected(shareCredPath(), "onlyuser"));
  EXPECT_EQ(loadShareCred(), (cred{"onlyuser", ""}));
  ASSERT_TRUE(saveShareCred("", ""));
  EXPECT_FALSE(std::filesystem::exists(shareCredPath()));
}

}  // namespace
}  // namespace kv
