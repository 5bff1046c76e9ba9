// The FLV reader and the window forwarder over hand-made encoder output.
#include "streamhost/flv.h"
#include "streamhost/forward.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "streamhost/framing.h"
#include "streamhost/seams.h"
#include "streamhost/session.h"
#include "tests/streamhost/flv_rig.h"
#include "tests/support/log_capture.h"

namespace kv {
namespace {

using namespace test;

struct readOutcome {
  std::vector<std::string> msgs;
  std::string err;
};

readOutcome readAll(const std::string& flv, size_t step = 1 << 30) {
  bytesSource src(flv, step);
  peekReader r(src);
  readOutcome o;
  if (auto d = r.discard(flvFileHead); !d) {
    o.err = d.error().msg;
    return o;
  }
  char head[flvTagHead];
  for (;;) {
    auto m = readFLVPacket(r, head);
    if (!m) {
      o.err = m.error().msg;
      return o;
    }
    if (!m->empty()) o.msgs.push_back(*m);
  }
}

TEST(FLVReader, TagsBecomeMessagesOrNothing) {
  const std::string record = "\x01\x64\x00\x1f\xff\xe1";
  struct tcase {
    const char* name;
    std::string tags;
    std::vector<std::string> want;
    std::string err = "EOF";
  };
  const std::string sps = nal("\x67\x64\x00\x1f"), idr = nal(std::string("\x65\x88\x84", 3));
  tcase cases[] = {
      {"sequence header", avcHeader(0, record), {frame('H', record)}},
      {"zero-length H", avcHeader(0, ""), {frame('H', "")}},
      {"key picture",
       avcPicture(33, true, sps + idr),
       {std::string("V") + std::string("\x00\x00\x00", 3) + char(5 + sps.size() + idr.size()) + "\x01" +
        std::string("\x00\x00\x00\x21", 4) + sps + idr}},
      // The extension byte is the timestamp's top byte: 2^24 + 16 ms.
      {"extended timestamp",
       avcPicture((1u << 24) | 16, false, idr),
       {std::string("V") + std::string("\x00\x00\x00", 3) + char(5 + idr.size()) +
        std::string("\x00\x01\x00\x00\x10", 5) + idr}},
      {"audio and script tags", flvTag(8, 0, "\xaf\x01 sound") + flvTag(18, 0, "\x02\x00\x0aonMetaData"), {}},
      {"four data bytes", flvTag(9, 0, std::string("\x17\x01\x00\x00", 4)), {}},
      {"end of sequence", flvTag(9, 0, std::string("\x17\x02\x00\x00\x00", 5)), {}},
      {"another codec", flvTag(9, 0, std::string("\x12\x01\x00\x00\x00xx", 7)), {}},
      {"truncated head", avcHeader(0, record) + std::string("\x09\x00\x00", 3), {frame('H', record)}},
      {"truncated data", avcPicture(0, true, idr).substr(0, 20), {}},
      {"previous-tag size missing", avcPicture(0, true, idr).substr(0, 11 + 5 + idr.size()), {}},
      // A size far past what follows: the reader asks for it and meets the end.
      {"huge size", flvTag(9, 0, std::string("\x17\x01\x00\x00\x00", 5) + idr, 0xFFFFF0), {}},
      {"huge skipped tag", flvTag(8, 0, "x", 0xFFFFF0), {}},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t(1) << 30, size_t(3)}) {
      auto o = readAll(flvHead() + c.tags, step);
      EXPECT_EQ(o.msgs, c.want) << c.name << " step " << step;
      EXPECT_EQ(o.err, c.err) << c.name;
    }
  }
}

TEST(FLVReader, KeyframeWaitPeeksWithoutConsuming) {
  const std::string idr = nal(std::string(100, '\x65')), p = nal(std::string(50, '\x41'));
  std::string flv =
      flvHead() + flvTag(18, 0, "meta") + avcHeader(0, "\x01rec") + avcPicture(0, false, p) + avcPicture(16, true, idr);
  bytesSource src(flv, 7);
  peekReader r(src);
  ASSERT_TRUE(waitForWindowKeyframe(r));
  // Everything is still there for the forwarder, file head first.
  auto o = readAll(flv);
  ASSERT_TRUE(r.discard(flvFileHead));
  char head[flvTagHead];
  std::vector<std::string> again;
  for (;;) {
    auto m = readFLVPacket(r, head);
    if (!m) break;
    if (!m->empty()) again.push_back(*m);
  }
  EXPECT_EQ(again, o.msgs);
  EXPECT_EQ(again.size(), 3u);

  struct tcase {
    const char* name;
    std::string flv;
  };
  tcase refused[] = {
      {"no key frame before the end", flvHead() + avcHeader(0, "\x01") + avcPicture(0, false, p)},
      {"key frame past 1 MiB",
       flvHead() + avcPicture(0, false, nal(std::string(peekReader::defaultSize, '\x41'))) + avcPicture(16, true, idr)},
      {"key sequence header is no picture", flvHead() + avcHeader(0, "\x01rec")},
  };
  for (const auto& c : refused) {
    bytesSource s2(c.flv);
    peekReader r2(s2);
    EXPECT_FALSE(waitForWindowKeyframe(r2)) << c.name;
  }
}

// ---- Forwarding.

class dropCounter final : public linkPacer {
 public:
  int autoBitrate(netConn&) override { return 0; }
  void markVideo(netConn&) override {}
  void throttleWait(size_t) override {}
  void noteSent(size_t) override {}
  void noteDrop() override { drops++; }
  int drops = 0;
};

// Forwards the FLV without a writer, then lets the writer send what was
// queued; gives the message types and key flags in order ("H", "K", "P").
struct forwardRun {
  bool forwarded = false;
  std::vector<std::string> sent;
  int drops = 0;
  int64_t frames = 0;
  bool picture = false;
};

forwardRun forward(const std::string& flv, forwardOptions o) {
  auto* conn = new recordConn;
  streamSession s(std::unique_ptr<netConn>(conn), {.video = 1000, .controls = 90, .windowLists = 0}, nullptr,
                  systemClock());
  dropCounter link;
  std::atomic<bool> picture{false};
  o.picture = &picture;
  bytesSource src(flv);
  peekReader r(src);
  forwardRun run;
  run.forwarded = forwardFLV(s, r, link, o);
  run.drops = link.drops;
  run.frames = s.windowFrames;
  run.picture = picture;
  run.sent = drainQueued(s, *conn);
  return run;
}

TEST(FLVForward, BacklogDropsWaitForTheNextKeyPicture) {
  const std::string h = avcHeader(0, "\x01rec"), k = avcPicture(0, true, nal("key")),
                    p = avcPicture(16, false, nal("p"));
  // Nothing drains the queue: the fifth message finds four waiting, over
  // the limit of 3, and the whole backlog goes.
  std::string flv = flvHead() + h + k + p + p + p + k + p;
  struct tcase {
    bool nvenc;
    std::vector<std::string> want;
  };
  for (const auto& c : {tcase{false, {"H", "K", "P"}},
                        // nvenc goes on at once; "H" comes again before the next key picture.
                        tcase{true, {"P", "H", "K", "P"}}}) {
    auto run = forward(flv, forwardOptions{.backlog = 3, .nvenc = c.nvenc, .clock = systemClock()});
    EXPECT_TRUE(run.forwarded);
    EXPECT_EQ(run.drops, 1) << c.nvenc;
    EXPECT_EQ(run.sent, c.want) << c.nvenc;
    EXPECT_TRUE(run.picture);
  }
}

TEST(FLVForward, ALostCaptureStopsSendingButStillCountsPictures) {
  const std::string h = avcHeader(0, "\x01rec"), k = avcPicture(0, true, nal("key")),
                    p = avcPicture(16, false, nal("p"));
  int calls = 0;
  // The capture is valid for the first three tags, then lost, then back.
  auto check = [&] {
    calls++;
    return calls <= 3 || calls >= 6;
  };
  auto run = forward(flvHead() + h + k + p + p + p + k + p,
                     forwardOptions{.backlog = 8, .check = check, .clock = systemClock()});
  EXPECT_EQ(run.sent, (std::vector<std::string>{"H", "K", "P", "H", "K", "P"}));
  EXPECT_EQ(run.frames, 4);

  // Only lost pictures: nothing forwarded, yet the encoder made pictures.
  auto lost = forward(flvHead() + h + k + p, forwardOptions{.check = [] { return false; }, .clock = systemClock()});
  EXPECT_FALSE(lost.forwarded);
  EXPECT_TRUE(lost.picture);
  EXPECT_TRUE(lost.sent.empty());

  // A backlog before any "H": key pictures are dropped, having nothing to
  // go before them.
  auto early = forward(flvHead() + k + k + k + k + k, forwardOptions{.backlog = 2, .clock = systemClock()});
  EXPECT_TRUE(early.sent.empty());
  EXPECT_EQ(early.drops, 1);
}

TEST(FLVForward, StatisticsEveryFiveSecondsSayWhenTCPHasNoCounters) {
  fakeClock clock;
  test::logCapture caught(test::logCapture::containing("forwarded fps"));
  std::string flv = flvHead() + avcHeader(0, "\x01rec");
  for (int i = 0; i < 12; i++) flv += avcPicture(uint32_t(i * 1000), i % 4 == 0, nal("pic"));
  auto* conn = new recordConn;
  streamSession s(std::unique_ptr<netConn>(conn), {.video = 1000, .controls = 90, .windowLists = 0}, nullptr, clock);
  dropCounter link;
  bytesSource src(flv, 1);
  src.onRead = [&] { clock.advance(std::chrono::milliseconds(20)); };
  peekReader r(src, 64);
  EXPECT_TRUE(forwardFLV(s, r, link, forwardOptions{.backlog = 100, .statsWindow = 0xabc, .clock = clock}));
  const auto lines = caught.stop();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("stream: window abc "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("(source 1000 ms)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("TCP stats unavailable"), std::string::npos) << lines[0];
  EXPECT_EQ(s.windowFrames, 12);
  EXPECT_EQ(s.windowFrameAt, clock.unixNanos());
}

}  // namespace
}  // namespace kv
