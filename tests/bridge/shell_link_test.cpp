// The shell link's records against vectors made by another AES-GCM
// implementation, and the receiver's refusals.
#include "bridge/shell_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/crypto.h"
#include "tests/support/fake_shell.h"

namespace kv {
namespace {

// One direction of bytes in memory: what is written can be read back; reads
// past the end fail with "EOF".
class memConn final : public netConn {
 public:
  explicit memConn(std::string in = "") : in_(std::move(in)) {}
  result<size_t> read(void* buf, size_t n) override {
    if (pos_ >= in_.size()) return fail("EOF");
    size_t k = std::min(n, in_.size() - pos_);
    std::memcpy(buf, in_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  result<void> writeAll(const void* b, size_t n) override {
    if (broken) return fail("write: broken pipe");
    out.append(static_cast<const char*>(b), n);
    return {};
  }
  void setReadTimeout(std::chrono::milliseconds) override {}
  void setWriteTimeout(std::chrono::milliseconds) override {}
  void close() override {}
  std::string remoteAddr() const override { return "127.0.0.1:1"; }
  std::string localAddr() const override { return "127.0.0.1:2"; }
  void feed(std::string_view b) { in_ += b; }
  size_t consumed() const { return pos_; }
  std::string out;
  bool broken = false;

 private:
  std::string in_;
  size_t pos_ = 0;
};

const std::string pairKey = "5e" + std::string(62, '7');
const std::string nonce = "0123456789abcdef";

std::string unhex(std::string_view h) { return *hexDecode(h); }

TEST(ShellLink, KeyAndRecordsMatchAnIndependentImplementation) {
  // Made with Python's cryptography package from the same pair key and nonce.
  EXPECT_EQ(hexEncode(shellLinkKey(pairKey, nonce)),
            "6605cce4fd3d088f34a400f63aaa208f8c804ebb9349b81f54e02534cae091ae");
  EXPECT_EQ(shellNonce('p', 0), std::string("p\0\0\0\0\0\0\0\0\0\0\0", 12));
  EXPECT_EQ(hexEncode(shellNonce('m', 0x0102030405060708ULL)), "6d0000000102030405060708");

  memConn c;
  auto pc = newShellConn(c, pairKey, nonce, true);
  ASSERT_TRUE(pc);
  ASSERT_TRUE((*pc)->send('o', "hello"));
  ASSERT_TRUE((*pc)->send('x', ""));
  EXPECT_EQ(hexEncode(c.out),
            "00000016893d0e2f81c4da488b99393bbdac372a0b1c50ad2dc3"
            "00000011e6c8552b257ee97a83d6402ebcb99017c5");
  EXPECT_EQ((*pc)->sent(), 2u);

  memConn in(
      unhex("00000019c641b6dac6d44db662ace1384c34e70f6ea7c607f58f16e8b1"
            "00000015e4b4b052bc7ff79b504e8b383e89d03c5be2cca6fb"));
  auto fromMac = newShellConn(in, pairKey, nonce, true);
  auto r0 = (*fromMac)->recv();
  ASSERT_TRUE(r0) << r0.error().msg;
  EXPECT_EQ(r0->kind, 'i');
  EXPECT_EQ(r0->payload, "echo hi\r");
  auto r1 = (*fromMac)->recv();
  ASSERT_TRUE(r1) << r1.error().msg;
  EXPECT_EQ(r1->kind, 'r');
  EXPECT_EQ(r1->payload, std::string("\x00\x50\x00\x18", 4));
  EXPECT_EQ((*fromMac)->received(), 2u);
  EXPECT_EQ((*fromMac)->recv().error().msg, "EOF");
}

TEST(ShellLink, TheMacSideSendsAndTakesTheOtherDirections) {
  memConn c;
  auto mac = newShellConn(c, pairKey, nonce, false);
  ASSERT_TRUE((*mac)->send('i', "echo hi\r"));
  EXPECT_EQ(hexEncode(c.out), "00000019c641b6dac6d44db662ace1384c34e70f6ea7c607f58f16e8b1");
  memConn in(unhex("00000016893d0e2f81c4da488b99393bbdac372a0b1c50ad2dc3"));
  auto macIn = newShellConn(in, pairKey, nonce, false);
  auto r = (*macIn)->recv();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->payload, "hello");
}

TEST(ShellLink, RefusedFramesLeaveTheCountWhereItWas) {
  const std::string key = test::macShellKey(pairKey, nonce);
  const std::string good0 = test::macShellFrame(key, 'm', 0, 'i', "ls\r");
  std::string tampered = good0;
  tampered[10] ^= 0x01;
  std::string tagTampered = good0;
  tagTampered.back() ^= 0x80;
  struct tc {
    const char* name;
    std::string frame;
  } cases[] = {
      {"tampered body", tampered},
      {"tampered tag", tagTampered},
      {"counted ahead (reordered)", test::macShellFrame(key, 'm', 1, 'i', "ls\r")},
      {"PC's direction byte", test::macShellFrame(key, 'p', 0, 'i', "ls\r")},
      {"another link's key", test::macShellFrame(test::macShellKey(pairKey, "fedcba9876543210"), 'm', 0, 'i', "ls\r")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memConn in(c.frame + good0);
    auto link = newShellConn(in, pairKey, nonce, true);
    auto bad = (*link)->recv();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().msg, "bad frame");
    EXPECT_EQ((*link)->received(), 0u);
    // The right record for the unchanged count still opens.
    auto ok = (*link)->recv();
    ASSERT_TRUE(ok) << ok.error().msg;
    EXPECT_EQ(ok->payload, "ls\r");
  }

  // A frame sent again (replayed) is refused after the first opened.
  memConn in(good0 + good0);
  auto link = newShellConn(in, pairKey, nonce, true);
  ASSERT_TRUE((*link)->recv());
  EXPECT_EQ((*link)->recv().error().msg, "bad frame");
  EXPECT_EQ((*link)->received(), 1u);
}

TEST(ShellLink, LengthsOutsideTheBoundsAreRefusedBeforeTheBody) {
  for (uint32_t n : {0u, 16u, (1u << 20) + 1, 0xFFFFFFFFu}) {
    SCOPED_TRACE(n);
    std::string head{static_cast<char>(n >> 24), static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 8 & 0xFF),
                     static_cast<char>(n & 0xFF)};
    // No body follows: a receiver that tried to read one would see the end
    // of the stream instead.
    memConn in(head + "more");
    auto link = newShellConn(in, pairKey, nonce, true);
    auto r = (*link)->recv();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "bad frame");
    EXPECT_EQ(in.consumed(), 4u);
  }
  // The bounds themselves: a kind byte alone (17), and a whole MiB.
  const std::string key = test::macShellKey(pairKey, nonce);
  memConn in(test::macShellFrame(key, 'm', 0, 'z', "") +
             test::macShellFrame(key, 'm', 1, 'i', std::string((1u << 20) - 17, 'a')));
  auto link = newShellConn(in, pairKey, nonce, true);
  auto small = (*link)->recv();
  ASSERT_TRUE(small) << small.error().msg;
  EXPECT_EQ(small->kind, 'z');
  auto big = (*link)->recv();
  ASSERT_TRUE(big) << big.error().msg;
  EXPECT_EQ(big->payload.size(), (1u << 20) - 17);
}

TEST(ShellLink, ShortReadsAreReadErrorsAndFailedWritesStillCount) {
  const std::string frame = test::macShellFrame(test::macShellKey(pairKey, nonce), 'm', 0, 'i', "abc");
  for (size_t cut : {size_t{2}, size_t{4}, frame.size() - 1}) {
    memConn in(frame.substr(0, cut));
    auto link = newShellConn(in, pairKey, nonce, true);
    EXPECT_EQ((*link)->recv().error().msg, "EOF") << cut;
  }
  memConn c;
  c.broken = true;
  auto link = newShellConn(c, pairKey, nonce, true);
  EXPECT_FALSE((*link)->send('o', "lost"));
  c.broken = false;
  ASSERT_TRUE((*link)->send('x', ""));
  // The record after the failed one carries count 1.
  auto key = test::macShellKey(pairKey, nonce);
  auto opened = aesGcmOpenNonce(key, test::macShellNonce('p', 1), c.out.substr(4));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "x");
}

}  // namespace
}  // namespace kv
