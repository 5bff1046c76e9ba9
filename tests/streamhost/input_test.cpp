#include "streamhost/input.h"

#include <gtest/gtest.h>

#include <string>

#include "streamhost/keymap.h"
#include "tests/support/fake_stream.h"

namespace kv {
namespace {

using test::inputRecorder;
using ev = inputRecorder::event;

std::string be16(uint16_t v) { return test::macStream::be16(v); }
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

TEST(MacKeyMap, HoldsEveryKeyWithItsScanCodeAndExtendedFlag) {
  EXPECT_EQ(macKeyMapSize(), 85u);
  struct row {
    uint16_t mac;
    uint16_t scan;
    bool ext;
  };
  // Letters, digits and punctuation; both Commands, Control and the Options;
  // navigation keys (extended); function keys; the ISO key.
  for (auto r : {row{0x00, 0x1E, false}, row{0x0C, 0x10, false}, row{0x12, 0x02, false}, row{0x1D, 0x0B, false},
                 row{0x24, 0x1C, false}, row{0x2A, 0x2B, false}, row{0x32, 0x29, false}, row{0x33, 0x0E, false},
                 row{0x35, 0x01, false}, row{0x36, 0x5B, true},  row{0x37, 0x1D, false}, row{0x3B, 0x1D, false},
                 row{0x3A, 0x38, true},  row{0x3D, 0x38, false}, row{0x3E, 0x1D, true},  row{0x4C, 0x1C, true},
                 row{0x72, 0x52, true},  row{0x75, 0x53, true},  row{0x7B, 0x4B, true},  row{0x7E, 0x48, true},
                 row{0x7A, 0x3B, false}, row{0x6F, 0x58, false}, row{0x0A, 0x56, false}}) {
    auto k = macKeyMap(r.mac);
    ASSERT_TRUE(k) << std::hex << r.mac;
    EXPECT_EQ(k->code, r.scan) << std::hex << r.mac;
    EXPECT_EQ(k->extended, r.ext) << std::hex << r.mac;
  }
  for (uint16_t absent : {0x34, 0x3F, 0x40, 0x66, 0xFFFF}) EXPECT_FALSE(macKeyMap(absent)) << absent;
}

TEST(MacKeyMap, ScanPayloadTranslatesKAndDropsShortOrUnknownKeys) {
  EXPECT_EQ(scanPayload(be16(0x37) + bytes({1})), be16(0x1D) + bytes({0, 1}));
  EXPECT_EQ(scanPayload(be16(0x3A) + bytes({0}) + std::string(8, 'w')), be16(0x38) + bytes({1, 0}));
  EXPECT_FALSE(scanPayload(be16(0x34) + bytes({1})));
  EXPECT_FALSE(scanPayload(be16(0x00)));
}

class Inject : public ::testing::Test {
 protected:
  std::shared_ptr<inputRecorder> rec = std::make_shared<inputRecorder>();
  injector in{rec};
};

TEST_F(Inject, MessagesBecomeTheSystemCallsOfTheirLetter) {
  struct tcase {
    const char* name;
    char type;
    std::string payload;
    std::vector<ev> want;
  };
  std::vector<tcase> cases = {
      {"B 2 bytes presses where the pointer is", 'B', bytes({0, 1}), {inputRecorder::mouseEv(0, 0, 0, 0x0002)}},
      {"B right release", 'B', bytes({1, 0}), {inputRecorder::mouseEv(0, 0, 0, 0x0010)}},
      {"B middle press", 'B', bytes({2, 1}), {inputRecorder::mouseEv(0, 0, 0, 0x0020)}},
      {"B 6 bytes moves, then presses",
       'B',
       bytes({0, 1}) + be16(0) + be16(0),
       {inputRecorder::cursorEv(0, 0), inputRecorder::mouseEv(0, 0, 0, 0x0002)}},
      {"B of an unknown button", 'B', bytes({3, 1}), {}},
      {"B too short", 'B', bytes({0}), {}},
      {"M last column and row", 'M', be16(65535) + be16(65535), {inputRecorder::cursorEv(1919, 1079)}},
      {"M top-left", 'M', be16(0) + be16(0), {inputRecorder::cursorEv(0, 0)}},
      {"M too short", 'M', be16(1), {}},
      {"W vertical first, then horizontal",
       'W',
       be16(120) + be16(static_cast<uint16_t>(-120)),
       {inputRecorder::mouseEv(0, 0, -120, 0x0800), inputRecorder::mouseEv(0, 0, 120, 0x1000)}},
      {"W zero is nothing", 'W', be16(0) + be16(0), {}},
      {"K left Command down is left Ctrl", 'K', be16(0x37) + bytes({1}), {inputRecorder::keyEv(0x1D, 0x0008)}},
      {"K left Option up is right Alt",
       'K',
       be16(0x3A) + bytes({0}),
       {inputRecorder::keyEv(0x38, 0x0008 | 0x0001 | 0x0002)}},
      {"K not in the map", 'K', be16(0x34) + bytes({1}), {}},
      {"X by scan code", 'X', be16(0x4B) + bytes({1, 1}), {inputRecorder::keyEv(0x4B, 0x0009)}},
      {"X too short", 'X', be16(0x4B) + bytes({1}), {}},
      {"R is never injected here", 'R', be16(1) + be16(1), {}},
      {"unknown letter", 'Z', std::string(8, 'x'), {}},
  };
  for (auto& c : cases) {
    rec->clear();
    in.applyInput(c.type, c.payload);
    EXPECT_EQ(rec->events(), c.want) << c.name;
  }
}

TEST_F(Inject, AbsoluteMovesUseSixtyFourBitsAndFallBackToAnAbsoluteMouseEvent) {
  // Wider than 32767 pixels: x times width overflows 32 bits.
  rec->setScreen({-40000, -100, 40000, 2060});
  in.applyAbsoluteMouse(65535, 32768, 0);
  EXPECT_EQ(rec->events(), (std::vector<ev>{inputRecorder::cursorEv(-40000 + 79998, -100 + 1080)}));

  rec->clear();
  rec->refuseCursor(true);
  in.applyAbsoluteMouse(100, 200, 0x0002);
  EXPECT_EQ(rec->events(), (std::vector<ev>{inputRecorder::mouseEv(100, 200, 0, 0x0002 | 0xE001)}));

  rec->clear();
  rec->refuseCursor(false);
  rec->setScreen({0, 0, 0, 0});
  in.applyAbsoluteMouse(5, 6, 0);
  EXPECT_EQ(rec->events(), (std::vector<ev>{inputRecorder::mouseEv(5, 6, 0, 0xE001)}));
}

TEST_F(Inject, ReleaseAllKeysLetsGoOfHeldKeysThenTheThreeButtons) {
  in.applyInput('K', be16(0x37) + bytes({1}));     // left Ctrl
  in.applyInput('K', be16(0x3A) + bytes({1}));     // right Alt (extended)
  in.applyInput('X', be16(0x1E) + bytes({0, 1}));  // A
  in.applyInput('X', be16(0x1E) + bytes({0, 0}));  // A released again
  EXPECT_EQ(in.heldKeys(), (std::vector<scanKey>{{0x1D, false}, {0x38, true}}));
  rec->clear();
  in.releaseAllKeys();
  EXPECT_EQ(rec->events(),
            (std::vector<ev>{inputRecorder::keyEv(0x1D, 0x000A), inputRecorder::keyEv(0x38, 0x000B),
                             inputRecorder::mouseEv(0, 0, 0, 0x0004), inputRecorder::mouseEv(0, 0, 0, 0x0010),
                             inputRecorder::mouseEv(0, 0, 0, 0x0040)}));
  EXPECT_TRUE(in.heldKeys().empty());
}

}  // namespace
}  // namespace kv
