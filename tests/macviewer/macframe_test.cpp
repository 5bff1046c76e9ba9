#include "macviewer/macframe.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "tests/support/fake_mac_window.h"

namespace kv {
namespace {

using test::putBE32;
using test::putBE64;

const std::string pairKey = std::string("5e") + std::string(62, '7');

TEST(MacWindowID, OnlyDecimalsFrom1To32BitsPass) {
  struct {
    const char* text;
    std::optional<uint32_t> want;
  } cases[] = {{"0", {}},
               {"abc", {}},
               {"-1", {}},
               {"4294967296", {}},
               {"", {}},
               {" 1", {}},
               {"+1", {}},
               {"1.0", {}},
               {"007", 7u},
               {"1", 1u},
               {"4294967295", 4294967295u},
               {"000000000000000000000012", 12u}};
  for (auto& c : cases) EXPECT_EQ(parseMacWindowID(c.text), c.want) << c.text;
}

// A reader over bytes handing out at most `step` at a time.
macByteReader over(const std::string& bytes, size_t step = 7) {
  auto pos = std::make_shared<size_t>(0);
  return [bytes, pos, step](char* buf, size_t n) -> result<size_t> {
    size_t k = std::min({n, step, bytes.size() - *pos});
    std::copy_n(bytes.data() + *pos, k, buf);
    *pos += k;
    return k;
  };
}

std::string lengthOnly(uint32_t n) {
  std::string s;
  putBE32(s, static_cast<int32_t>(n));
  return s;
}

TEST(MacFrames, LengthsOutsideOneTo8MiBPlusSealEndTheStream) {
  for (uint32_t n : {0u, macFrameLimit + 1, 0xffffffffu}) {
    auto f = readMacFrame(over(lengthOnly(n) + "abc"), macFrameLimit);
    ASSERT_FALSE(f) << n;
    EXPECT_EQ(f.error().msg, "invalid Mac video frame length");
  }
  std::string big = lengthOnly(macFrameLimit) + std::string(macFrameLimit, 'x');
  auto f = readMacFrame(over(big, 1 << 20), macFrameLimit);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), size_t(8388636));
}

TEST(MacFrames, ShortReadsAreTheReadersError) {
  EXPECT_EQ(readMacFrame(over(""), macFrameLimit).error().msg, "EOF");
  EXPECT_EQ(readMacFrame(over(std::string("\0\0", 2)), macFrameLimit).error().msg, "unexpected EOF");
  EXPECT_EQ(readMacFrame(over(lengthOnly(10) + "abc"), macFrameLimit).error().msg, "unexpected EOF");
  macByteReader broken = [](char*, size_t) -> result<size_t> { return fail("connection reset"); };
  EXPECT_EQ(readMacFrame(broken, macFrameLimit).error().msg, "connection reset");
  auto two = over(test::fakeMacWindow::framed("one") + test::fakeMacWindow::framed("two"), 2);
  EXPECT_EQ(*readMacFrame(two, macFrameLimit), "one");
  EXPECT_EQ(*readMacFrame(two, macFrameLimit), "two");
}

TEST(MacInput, SealedWithTheInputLabelInOneWrite) {
  auto c = macFrameCipher(pairKey);
  ASSERT_TRUE(c);
  std::vector<std::string> writes;
  auto w = [&](std::string_view s) -> result<void> {
    writes.emplace_back(s);
    return {};
  };
  ASSERT_TRUE(writeMacInput(w, **c, "[[1,5000,2500,0,0]]"));
  ASSERT_TRUE(writeMacInput(w, **c, "[[1,5000,2500,0,0]]"));
  ASSERT_EQ(writes.size(), 2u);
  // Fresh nonces, and only the input label opens it.
  EXPECT_NE(writes[0], writes[1]);
  std::string key = sha256Raw(std::string("tesmora-seal-v1|") + pairKey + "tesmora-frame-v1|");
  auto& f = writes[0];
  ASSERT_EQ(f.size(), 4 + 12 + 19 + 16u);
  EXPECT_EQ(f.substr(0, 4), lengthOnly(12 + 19 + 16));
  EXPECT_EQ(*aesGcmOpenRaw(key, f.substr(4), "tesmora-inpt-v1|"), "[[1,5000,2500,0,0]]");
  EXPECT_FALSE(aesGcmOpenRaw(key, f.substr(4)));
  auto broken = [](std::string_view) -> result<void> { return fail("broken pipe"); };
  EXPECT_EQ(writeMacInput(broken, **c, "[]").error().msg, "broken pipe");
}

// Fields as the Mac writes them, cut to n bytes.
std::string fields(size_t n) {
  std::string f;
  for (int32_t v : {-40, 25, 800, 600, 7, 6, 52, 12}) putBE32(f, v);
  putBE64(f, 1'700'000'000'123);
  putBE64(f, 2500);
  putBE64(f, 4100);
  putBE32(f, 22);
  putBE32(f, 0);
  return f.substr(0, n);
}

TEST(MacMetadata, TheBlockLengthSaysWhichFieldsAreRead) {
  std::string jpeg = test::testJPEG(64, 64, 200, 200, 200);
  struct {
    size_t L;
    bool bounds, lights, times, radius;
  } cases[] = {{21, false, false, false, false},
               {22, true, false, false, false},
               {38, true, true, false, false},
               {62, true, true, true, false},
               {66, true, true, true, true}};
  for (auto& c : cases) {
    macBitmap b;
    macFrameHeader(test::withMacMetadata(jpeg, fields(c.L - 6)), b);
    EXPECT_EQ(b.bounds == (macRect{-40, 25, 800, 600}), c.bounds) << c.L;
    EXPECT_EQ(b.lights == (macRect{7, 6, 52, 12}), c.lights) << c.L;
    EXPECT_EQ(b.capturedMs == 1'700'000'000'123 && b.waitedUs == 2500 && b.encodeUs == 4100, c.times) << c.L;
    EXPECT_EQ(b.cornersFilled, c.radius) << c.L;
    EXPECT_EQ(b.radius, c.radius ? 22 : 0) << c.L;
  }
  // A block longer than the picture, the wrong magic or no APP15 first: nothing.
  for (std::string bad : {test::withMacMetadata(jpeg, fields(60)).substr(0, 60),
                          [&] {
                            auto s = test::withMacMetadata(jpeg, fields(60));
                            s[9] = '2';
                            return s;
                          }(),
                          jpeg}) {
    macBitmap b;
    macFrameHeader(bad, b);
    EXPECT_EQ(b.bounds, macRect{});
    EXPECT_EQ(b.capturedMs, 0);
  }
}

TEST(MacMetadata, NumbersOutOfRangeAreNotTaken) {
  std::string f;
  for (int32_t v : {0, 0, -5, 600, 0x7fffffff, 6, 52, 12}) putBE32(f, v);
  putBE64(f, -1);
  putBE64(f, INT64_MAX);
  putBE64(f, 10);
  putBE32(f, -3);
  macBitmap b;
  macFrameMetadata(f, f.size(), b);
  EXPECT_EQ(b.bounds, macRect{});
  EXPECT_EQ(b.lights, macRect{});
  EXPECT_EQ(b.capturedMs, 0);
  EXPECT_EQ(b.waitedUs, 0);
  EXPECT_EQ(b.encodeUs, 10);
  EXPECT_FALSE(b.cornersFilled);
}

TEST(MacPackets, OpenedIntoPicturesControlRecordsOrNothing) {
  auto c = macFrameCipher(pairKey);
  test::fakeMac::options o;
  o.pairKey = pairKey;
  test::fakeMac mac(o);
  test::fakeMacWindow win(mac);
  std::string jpeg = test::withMacMetadata(test::testJPEG(120, 90, 30, 60, 90), fields(60));

  auto pic = decodeMacPacket(nullptr, **c, win.seal(jpeg));
  auto* b = std::get_if<std::shared_ptr<macBitmap>>(&pic);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->w, 120);
  EXPECT_EQ((*b)->h, 90);
  EXPECT_EQ((*b)->stride, 480);
  EXPECT_EQ((*b)->bounds, (macRect{-40, 25, 800, 600}));
  EXPECT_NEAR((*b)->pixels[0], 30, 2);
  EXPECT_NEAR((*b)->pixels[2], 90, 2);
  EXPECT_EQ((*b)->pixels[3], 255);

  auto rec = decodeMacPacket(nullptr, **c, win.seal(R"({"open":5})"));
  ASSERT_TRUE(std::holds_alternative<std::string>(rec));
  EXPECT_EQ(std::get<std::string>(rec), R"({"open":5})");

  std::string sealed = win.seal(jpeg);
  std::string tampered = sealed;
  tampered[20] ^= 1;
  for (const std::string& frame : {win.sealUnder(std::string(64, 'a'), jpeg), tampered, sealed.substr(0, 27),
                                   win.seal(""), win.seal("not a picture")})
    EXPECT_TRUE(std::holds_alternative<std::monostate>(decodeMacPacket(nullptr, **c, frame)));
}

TEST(MacPackets, ButtonsAndCornersTheMacSendsMustFitItsWindow) {
  auto c = macFrameCipher(pairKey);
  test::fakeMac::options o;
  o.pairKey = pairKey;
  test::fakeMac mac(o);
  test::fakeMacWindow win(mac);
  struct row {
    int32_t lx, lw, radius;
    macRect lights;
    int32_t wantRadius;
  } rows[] = {
      {7, 52, 10, {7, 6, 52, 12}, 10},    // inside: kept
      {70, 52, 10, {}, 10},               // past the window's 100 points: dropped
      {7, 52, 1000, {7, 6, 52, 12}, 45},  // at most half the picture's shorter side
  };
  for (auto& r : rows) {
    std::string f;
    for (int32_t v : {0, 0, 100, 75, r.lx, 6, r.lw, 12}) test::putBE32(f, v);
    for (int i = 0; i < 3; i++) test::putBE64(f, 0);
    test::putBE32(f, r.radius);
    auto d = decodeMacPacket(nullptr, **c, win.seal(test::withMacMetadata(test::testJPEG(120, 90, 200, 200, 200), f)));
    auto* b = std::get_if<std::shared_ptr<macBitmap>>(&d);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->lights, r.lights) << r.lx;
    EXPECT_EQ((*b)->radius, r.wantRadius) << r.radius;
  }
}

TEST(MacControl, KeysInAnyCaseWrongTypesLeaveZero) {
  auto c = parseMacControl(R"({"OPEN":9,"title":"Notes","App":"Notes","cursor":"QQ==","HX":3,"hy":4,"extra":[1]})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->ok);
  EXPECT_EQ(c->open, 9u);
  EXPECT_EQ(c->title, "Notes");
  EXPECT_EQ(c->cursor, "QQ==");
  EXPECT_EQ(c->hx, 3);
  EXPECT_EQ(c->hy, 4);
  EXPECT_FALSE(c->corner);

  auto bad = parseMacControl(R"({"open":-1,"Title":"T","Hx":"3","Hy":2147483648,"N":1.5})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->open, 0u);
  EXPECT_EQ(bad->title, "T");
  EXPECT_EQ(bad->hx, 0);
  EXPECT_EQ(bad->hy, 0);
  EXPECT_FALSE(parseMacControl("{not json"));
  EXPECT_FALSE(parseMacControl("[1]"));
}

TEST(MacControl, CornerMasksOnlyWhenTheirFieldsAgree) {
  std::string nine = base64Encode(std::string(9, '\x80'));
  struct {
    std::string json;
    bool taken;
  } cases[] = {
      {R"({"Corner":")" + nine + R"(","N":3,"W":700})", true},
      {R"({"Corner":"","N":0,"W":700})", true},
      {R"({"Corner":")" + nine + R"(","N":3,"W":0})", false},
      {R"({"Corner":")" + nine + R"(","N":4,"W":700})", false},
      {R"({"Corner":"%%%","N":3,"W":700})", false},
      {R"({"Corner":")" + base64Encode(std::string(513 * 513, 'a')) + R"(","N":513,"W":700})", false},
      {R"({"N":3,"W":700})", false},
      {R"({"Corner":null,"N":3,"W":700})", false},
  };
  for (auto& c : cases) {
    auto rec = parseMacControl(c.json);
    ASSERT_TRUE(rec);
    auto m = macCornerOf(*rec);
    EXPECT_EQ(m.has_value(), c.taken) << c.json.substr(0, 40);
  }
  auto m = macCornerOf(*parseMacControl(R"({"Corner":")" + nine + R"(","N":3,"W":700})"));
  EXPECT_EQ(m->n, 3);
  EXPECT_EQ(m->w, 700);
  EXPECT_EQ(m->a, std::string(9, '\x80'));
}

TEST(MacInput, MovesAndSizeRequestsMerge) {
  auto batchOf = [](std::vector<macInputRecord> in) {
    std::vector<macInputRecord> b{in.front()};
    for (size_t i = 1; i < in.size(); i++) addToBatch(b, in[i]);
    return encodeBatch(b);
  };
  std::vector<macInputRecord> held;
  for (int i = 0; i < 20; i++) held.push_back({{1, 100 * i, 50, 1, 0}});
  EXPECT_EQ(batchOf(held), "[[1,1900,50,1,0]]");
  EXPECT_EQ(batchOf({{{1, 10, 10, 1, 0}}, {{1, 20, 20, 0, 0}}}), "[[1,10,10,1,0],[1,20,20,0,0]]");
  EXPECT_EQ(batchOf({{{7, 5, 800, 600, 0}}, {{7, 5, 810, 600, 0}}, {{7, 6, 1, 1000, 1000}}, {{7, 6, 2, 2000, 2000}}}),
            "[[7,5,810,600,0],[7,6,2,2000,2000]]");
  EXPECT_EQ(batchOf({{{7, 1, 0, 0, 0}}, {{7, 1, 0, 0, 0}}, {{6, 13, 0, 0, 0}}, {{1, 1, 1, 0, 0}}}),
            "[[7,1,0,0,0],[7,1,0,0,0],[6,13,0,0,0],[1,1,1,0,0]]");
}

}  // namespace
}  // namespace kv
