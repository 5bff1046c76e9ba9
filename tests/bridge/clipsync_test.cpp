#include "bridge/clipsync.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "bridge/picture.h"
#include "bridge/service.h"
#include "core/app.h"
#include "core/peerapi.h"
#include "tests/bridge/mem_clipboard.h"
#include "tests/support/fake_mac.h"
#include "tests/support/app_access.h"
#include "tests/support/log_capture.h"

namespace kv {
namespace {

using test::fakeMac;
using test::memClipboard;
using test::runningAgent;

const long long t0 = 1'700'000'000;

// A PC agent paired with a fake Mac, its clipboard in memory.
class ClipSync : public ::testing::Test {
 protected:
  ClipSync() {
    clock.setUnixNanos(t0 * 1'000'000'000LL);
    peerServices h;
    h.bridge = std::make_shared<bridgeHandlers>(bridgeParts{.clip = bridge});
    pc = std::make_unique<runningAgent>(clock, &mac, h);
    online("127.0.0.1");
  }
  App& app() { return pc->app(); }
  void online(const std::string& addr, bool oneWay = false, std::string mode = "lan") {
    std::lock_guard lk(inside(app()).mu);
    inside(app()).addr = addr;
    inside(app()).oneWay = oneWay;
    inside(app()).mode = std::move(mode);
  }
  void copy(const std::string& text) { board->copyUnicode(widen16(text)); }
  // The texts the Mac was sent, opened.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (auto& m : mac.received()) {
      EXPECT_TRUE(m.valid);
      EXPECT_EQ(m.kind, "clip");
      out.push_back(mac.unseal(m.values.value("text", "")).value_or("<unreadable>"));
    }
    return out;
  }
  std::vector<std::string> history() {
    std::vector<std::string> out;
    for (auto& e : bridge->clipHistory()) out.push_back(e.From + ":" + e.Text);
    return out;
  }
  std::string clipLast() { return state->last(); }

  fakeClock clock;
  fakeMac mac{fakeMac::with(clock)};
  std::shared_ptr<memClipboard> board = std::make_shared<memClipboard>();
  std::shared_ptr<clipState> state = std::make_shared<clipState>();
  std::shared_ptr<clipBridge> bridge = std::make_shared<clipBridge>(
      clipBridge::options{board, clock, [](const httpClientRequest& r) { return httpDo(r); }, state});
  std::unique_ptr<runningAgent> pc;
};

TEST_F(ClipSync, ATextFromBeforeTheStartStaysAndEachNewCopyIsSentOnce) {
  copy("from before");
  bridge->clipStart(app());
  bridge->clipPass(app());
  EXPECT_TRUE(sent().empty());

  for (const char* t : {"A", "A", "B", "A"}) {
    copy(t);  // the same text copied again is a change of the clipboard all the
              // same
    bridge->clipPass(app());
    bridge->clipPass(app());  // nothing changed since
  }
  EXPECT_EQ(sent(), (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_EQ(history(), (std::vector<std::string>{"here:A", "here:B"}));
  EXPECT_EQ(clipLast(), "A");

  // Line ends travel as LF.
  board->copyUnicode(u"one\r\ntwo");
  bridge->clipPass(app());
  EXPECT_EQ(sent().back(), "one\ntwo");
}

TEST_F(ClipSync, TextsUpToOneMebibyteAreSentLongerOnesNeverAre) {
  bridge->clipStart(app());
  std::string limit(clipSendBytes, 'x');
  copy(limit);
  bridge->clipPass(app());
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].size(), clipSendBytes);

  // One byte more, in as many UTF-16 units as may be read.
  std::string over = std::string(clipSendBytes - 1, 'x') + "é";
  for (int i = 0; i < 2; i++) {
    copy(over);
    bridge->clipPass(app());
  }
  EXPECT_EQ(sent().size(), 1u) << "neither sent nor tried again";
  EXPECT_EQ(history().size(), 1u);
  EXPECT_TRUE(clipLast() == over);

  // More UTF-16 units than are read: there is no text at all.
  board->copyUnicode(std::u16string(clipReadUnits + 1, u'z'));
  EXPECT_FALSE(bridge->clipRead());
  board->copyUnicode(std::u16string(clipReadUnits, u'z'));
  EXPECT_TRUE(bridge->clipRead());
}

TEST_F(ClipSync, SpacesAreSentButNotKeptAndAnEmptyTextIsNoText) {
  bridge->clipStart(app());
  copy("   ");
  bridge->clipPass(app());
  EXPECT_EQ(sent(), std::vector<std::string>{"   "});
  EXPECT_TRUE(history().empty());
  copy("");
  bridge->clipPass(app());
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(ClipSync, NothingIsReadWhileSyncIsOffUnpairedOrOffline) {
  bridge->clipStart(app());
  auto noSend = [&](const char* what, const std::function<void(App&)>& set, const std::function<void(App&)>& undo) {
    {
      std::lock_guard lk(inside(app()).mu);
      set(app());
    }
    copy(std::string("while ") + what);
    bridge->clipPass(app());
    EXPECT_TRUE(sent().empty()) << what;
    EXPECT_EQ(clipLast(), "") << what << ": the clipboard was not read";
    std::lock_guard lk(inside(app()).mu);
    undo(app());
  };
  noSend(
      "off", [](App& a) { inside(a).cfg.clipSync = false; }, [](App& a) { inside(a).cfg.clipSync = true; });
  noSend(
      "offline", [](App& a) { inside(a).mode = "offline"; }, [](App& a) { inside(a).mode = "lan"; });
  std::optional<Peer> peer;
  noSend(
      "unpaired", [&](App& a) { peer = std::exchange(inside(a).cfg.peer, std::nullopt); },
      [&](App& a) { inside(a).cfg.peer = peer; });
  // Back on: the text copied meanwhile goes now.
  bridge->clipPass(app());
  EXPECT_EQ(sent(), std::vector<std::string>{"while unpaired"});
}

TEST_F(ClipSync, AnUnknownSequenceNumberMeansLookingEveryTime) {
  board->setUnknownSequence(true);
  bridge->clipStart(app());
  copy("first");
  bridge->clipPass(app());
  copy("second");
  bridge->clipPass(app());
  bridge->clipPass(app());
  EXPECT_EQ(sent(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(ClipSync, ATextFromTheMacGoesOnTheClipboardAndIsNotSentBack) {
  bridge->clipStart(app());
  auto r = mac.msg(pc->port(), "clip", dumpJSON(json{{"text", mac.seal("from the Mac\nline 2")}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(board->text(), u"from the Mac\r\nline 2");
  EXPECT_EQ(clipLast(), "from the Mac\nline 2");
  EXPECT_EQ(history(), std::vector<std::string>{"peer:from the Mac\nline 2"});
  bridge->clipPass(app());
  EXPECT_TRUE(sent().empty());

  // With sync off it is kept and remembered, and the clipboard left alone.
  {
    std::lock_guard lk(inside(app()).mu);
    inside(app()).cfg.clipSync = false;
  }
  r = mac.msg(pc->port(), "clip", dumpJSON(json{{"text", mac.seal("kept only")}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(board->text(), u"from the Mac\r\nline 2");
  EXPECT_EQ(clipLast(), "kept only");
  EXPECT_EQ(history().front(), "peer:kept only");

  // A busy clipboard fails the message; the history keeps the text.
  {
    std::lock_guard lk(inside(app()).mu);
    inside(app()).cfg.clipSync = true;
  }
  board->setBusy(true);
  r = mac.msg(pc->port(), "clip", dumpJSON(json{{"text", mac.seal("busy")}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "clipboard is busy\n");
  EXPECT_EQ(history().front(), "peer:busy");
}

TEST_F(ClipSync, APassBetweenTwoTextsFromTheMacSendsNeitherBack) {
  bridge->clipStart(app());
  // The first text is on the clipboard; the second is already marked as seen
  // but not yet written when the pass looks.
  ASSERT_TRUE(bridge->clipWrite("first"));
  bridge->clipSeen("second");
  bridge->clipPass(app());
  ASSERT_TRUE(bridge->clipWrite("second"));
  bridge->clipPass(app());
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(history().empty());

  // The user's own copies after that go as before, the Mac's earlier text too.
  copy("third");
  bridge->clipPass(app());
  copy("first");
  bridge->clipPass(app());
  EXPECT_EQ(sent(), (std::vector<std::string>{"third", "first"}));
}

TEST_F(ClipSync, OfTheQueuedTextsThatArriveTogetherOnlyTheNewestIsApplied) {
  bridge->clipStart(app());
  mac.queue("clip", json{{"text", mac.seal("old")}}, t0 - 30);
  mac.queue("clip", json{{"text", mac.seal("newest")}}, t0 - 10);
  mac.queue("clip", json{{"text", mac.seal("middle")}}, t0 - 20);
  app().processMsgs(mac.takeQueued());
  inside(app()).msgTasks.wait();
  EXPECT_EQ(board->text(), u"newest");
  EXPECT_EQ(history(), std::vector<std::string>{"peer:newest"});
}

TEST_F(ClipSync, WithoutADirectPathTheNewestTextWaitsInTheOutboxAlone) {
  online("");
  bridge->clipStart(app());
  {
    std::lock_guard lk(inside(app()).mu);
    inside(app()).outbox.push_back(peerMsg{"power", std::to_string(t0), "s", "e30="});
  }
  for (const char* t : {"first", "second", "third"}) {
    copy(t);
    bridge->clipPass(app());
  }
  std::vector<peerMsg> box;
  {
    std::lock_guard lk(inside(app()).mu);
    box = inside(app()).outbox;
  }
  ASSERT_EQ(box.size(), 2u);
  EXPECT_EQ(box[0].kind, "power");
  EXPECT_EQ(box[1].kind, "clip");
  auto body = parseJSON(base64Decode(box[1].body).value());
  EXPECT_EQ(mac.unseal((*body)["text"].get<std::string>()), "third");

  // A text whose queued form would not fit the Mac's next poll stays out,
  // and the last one that fitted stays in.
  copy(std::string(clipQueueLimit / 2, 'q'));
  bridge->clipPass(app());
  copy(std::string(clipQueueLimit, 'Q'));
  bridge->clipPass(app());
  {
    std::lock_guard lk(inside(app()).mu);
    box = inside(app()).outbox;
  }
  ASSERT_EQ(box.size(), 2u);
  body = parseJSON(base64Decode(box[1].body).value());
  EXPECT_EQ(mac.unseal((*body)["text"].get<std::string>())->size(), clipQueueLimit / 2);
  EXPECT_TRUE(history().front().starts_with("here:QQQ")) << "it is still in the history";
  EXPECT_LE(dumpJSON(json(box)).size(), infoReplyLimit);
}

// ---- Pictures.

std::string somePNG(uint8_t shade, uint32_t w = 4, uint32_t h = 3) {
  picture p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, shade)};
  return encodePNG(p).value();
}

TEST_F(ClipSync, ACopiedPictureGoesToTheMacOnce) {
  bridge->clipStart(app());
  std::string png = somePNG(10);
  board->copyPicture(png, "");
  bridge->clipPass(app());
  bridge->waitOffers();
  auto got = mac.pictures();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].valid);
  EXPECT_EQ(got[0].png, png) << "the clipboard's PNG goes unchanged";

  board->copyPicture(png, "");  // the same picture copied again
  bridge->clipPass(app());
  bridge->waitOffers();
  EXPECT_EQ(mac.pictures().size(), 1u);

  // A bitmap alone is sent as a PNG of the same pixels.
  std::string dib = imageToDIB(picture{2, 1, {1, 2, 3, 255, 4, 5, 6, 255}});
  board->copyPicture("", dib);
  bridge->clipPass(app());
  bridge->waitOffers();
  got = mac.pictures();
  ASSERT_EQ(got.size(), 2u);
  auto pic = decodePNG(got[1].png);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->rgba, (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));

  // A "PNG" block that is not a PNG leaves no picture, bitmap or not.
  board->copyPicture("not a png at all", dib);
  EXPECT_FALSE(bridge->clipReadImage());
}

TEST_F(ClipSync, APictureIsSentOnlyStraightToTheMac) {
  bridge->clipStart(app());
  std::string png = somePNG(20);
  for (auto [addr, oneWay] : {std::pair{"", false}, std::pair{"127.0.0.1", true}}) {
    online(addr, oneWay);
    EXPECT_TRUE(bridge->offerClipImage(app(), somePNG(addr[0] ? 21 : 22)));
  }
  EXPECT_TRUE(mac.pictures().empty());
  {
    std::lock_guard lk(inside(app()).mu);
    EXPECT_TRUE(inside(app()).outbox.empty()) << "pictures are never queued";
  }
  online("127.0.0.1");
  EXPECT_TRUE(bridge->offerClipImage(app(), somePNG(21)));
  EXPECT_TRUE(mac.pictures().empty()) << "the same picture again is a repeat";
  EXPECT_TRUE(bridge->offerClipImage(app(), png));
  EXPECT_EQ(mac.pictures().size(), 1u);

  mac.answerPictures(507, "  no room \n");
  auto r = bridge->offerClipImage(app(), somePNG(23));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "the other computer refused the picture: no room");
  EXPECT_TRUE(bridge->offerClipImage(app(), somePNG(23))) << "and it is not tried again";

  for (std::string bad : {std::string(31, 'x'), std::string(pngSignature) + std::string(23, 'x'), std::string(100, 'x'),
                          std::string(pngSignature) + std::string(pictureSendLimit, 'x')})
    EXPECT_EQ(bridge->offerClipImage(app(), bad).error().msg, "not a picture that can be sent") << bad.size();
}

TEST_F(ClipSync, APictureFromTheMacIsPutOnTheClipboardAndNotEchoed) {
  bridge->clipStart(app());
  picture p{2, 1, {255, 0, 0, 0, 0, 0, 255, 255}};  // clear, then opaque blue
  std::string png = encodePNG(p).value();
  auto r = mac.clipImage(pc->port(), png);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(parseJSON(r->body).value(), json({{"ok", true}}));
  auto f = board->formats();
  EXPECT_EQ(f.png, png);
  EXPECT_EQ(f.dib, imageToDIB(p));
  EXPECT_EQ(f.dib.substr(40, 4), std::string("\xff\xff\xff\xff", 4)) << "clear is white";
  EXPECT_EQ(state->sequence(), board->sequence());
  // The sync task sees no change; within 2 s nothing at all is offered.
  bridge->clipPass(app());
  EXPECT_TRUE(bridge->offerClipImage(app(), somePNG(30)));
  clock.advance(std::chrono::milliseconds(1999));
  EXPECT_TRUE(bridge->offerClipImage(app(), somePNG(31)));
  EXPECT_TRUE(mac.pictures().empty());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(bridge->offerClipImage(app(), png)) << "its own picture is a repeat";
  EXPECT_TRUE(mac.pictures().empty());
  EXPECT_TRUE(bridge->offerClipImage(app(), somePNG(31)));
  EXPECT_EQ(mac.pictures().size(), 1u);
}

TEST_F(ClipSync, ThePictureRouteRefusesWhatItCannotTrust) {
  std::string png = somePNG(40);
  std::string ts = std::to_string(t0);
  auto signedCall = [&](std::string body, std::string method = "POST") {
    return fakeMac::make(method, "/v1/clipimg", body, ts, mac.msgSig("clipimg", ts, body));
  };
  std::string sealed = mac.sealBytes(png);
  struct c {
    const char* what;
    fakeMac::call call;
    int status;
    std::string body;
  };
  std::vector<c> cases = {
      {"GET", signedCall(sealed, "GET"), 401, "unauthorized\n"},
      {"unsigned", fakeMac::make("POST", "/v1/clipimg", sealed), 401, "unauthorized\n"},
      {"signed for another kind", fakeMac::make("POST", "/v1/clipimg", sealed, ts, mac.msgSig("clip", ts, sealed)), 401,
       "unauthorized\n"},
      {"600 s old",
       fakeMac::make("POST", "/v1/clipimg", sealed, std::to_string(t0 - 600),
                     mac.msgSig("clipimg", std::to_string(t0 - 600), sealed)),
       401, "unauthorized\n"},
      {"not sealed", signedCall(png), 400, "bad picture\n"},
      {"too short to be sealed", signedCall("abc"), 400, "bad picture\n"},
      {"sealed, not a PNG", signedCall(mac.sealBytes("GIF89a...")), 400, "bad picture\n"},
      {"a PNG that does not decode", signedCall(mac.sealBytes(std::string(pngSignature) + "junk")), 500,
       "the picture could not be read\n"},
  };
  for (auto& k : cases) {
    auto r = mac.send(pc->port(), k.call);
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, k.status) << k.what;
    EXPECT_EQ(r->body, k.body) << k.what;
  }
  EXPECT_TRUE(board->formats().dib.empty());

  board->setBusy(true);
  auto r = mac.clipImage(pc->port(), png);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "clipboard is busy\n");
  board->setBusy(false);

  {
    std::lock_guard lk(inside(app()).mu);
    inside(app()).cfg.clipSync = false;
  }
  r = mac.clipImage(pc->port(), png);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(board->formats().dib.empty()) << "sync off: taken and dropped";
}

// The panel's picture route as the panel server hands it a request.
struct bodyExchange final : httpExchange {
  std::string body;
  explicit bodyExchange(std::string b) : body(std::move(b)) {}
  std::unique_ptr<netConn> takeOver() override { return nullptr; }
  result<std::string> readBody(size_t maxBytes) override {
    if (body.size() > maxBytes) return fail("http: request body too large");
    return body;
  }
};

TEST_F(ClipSync, ThePanelOffersAPictureOnceAndSaysWhyNot) {
  auto post = [&](std::string body, std::string header = "1", std::string method = "POST") {
    httpRequest req;
    req.method = method;
    req.path = "/api/clip/image";
    if (!header.empty()) req.headers.set("X-Tesmora", header);
    bodyExchange ex(std::move(body));
    return bridge->uiClipImage(app(), req, ex);
  };
  for (auto [method, header] : {std::pair{"GET", "1"}, std::pair{"POST", ""}, std::pair{"POST", "true"}}) {
    auto r = post(somePNG(1), header, method);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "forbidden\n");
  }
  json refused{{"ok", false}, {"msg", "not a picture that can be sent"}};
  for (std::string bad : {std::string(31, 'x'), std::string(64, 'x'), std::string(pictureSendLimit + 2, 'x')})
    EXPECT_EQ(parseJSON(post(bad).body).value(), refused) << bad.size();

  copy("text beside the picture");
  std::string png = somePNG(50);
  for (int i = 0; i < 2; i++) EXPECT_EQ(parseJSON(post(png).body).value(), json({{"ok", true}}));
  EXPECT_EQ(mac.pictures().size(), 1u);
  EXPECT_EQ(clipLast(), "text beside the picture") << "so the sync task does not send it";
}

// The peer side of a bridge none of whose parts was handed in, behind a PC
// agent paired with a fake Mac: its routes and kinds answer as not built.
TEST(BridgeParts, MissingPartsAnswerAsNotBuilt) {
  fakeClock clock;
  clock.setUnixNanos(t0 * 1'000'000'000LL);
  fakeMac mac{fakeMac::with(clock)};
  peerServices h;
  h.bridge = std::make_shared<bridgeHandlers>(bridgeParts{});
  runningAgent pc(clock, &mac, h);
  for (const char* p : {"/v1/clipimg", "/v1/drop", "/v1/dragout", "/v1/shell", "/v1/file"}) {
    auto r = mac.send(pc.port(), fakeMac::make("POST", p));
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->status, 501) << p;
    EXPECT_EQ(r->body, "not implemented\n") << p;
  }
  struct row {
    const char* kind;
    json body;
  } rows[] = {
      {"clip", {{"text", mac.seal("to a clipboard that is not there")}}},
      {"openFile", {{"side", "mac"}, {"share", "Home"}, {"rel", "a.txt"}}},
      {"openReceived", {{"name", "a.txt"}}},
      {"revealReceived", {{"name", "a.txt"}}},
      {"desktopRef", json::object()},
  };
  for (auto& r : rows) {
    auto got = pc.app().dispatch(r.kind, dumpJSON(r.body));
    ASSERT_FALSE(got) << r.kind;
    EXPECT_EQ(got.error().msg, "Not available on this PC yet") << r.kind;
  }
  EXPECT_EQ(h.bridge->clipSequence(), 0u);
}

// A clipboard sync handed no clipboard and no client reads and writes
// nothing and sends nothing, even with a paired Mac online.
TEST_F(ClipSync, WithoutItsNeighboursNothingIsReadOrSent) {
  clipBridge bare{clipBridge::options{.clock = systemClock(), .state = std::make_shared<clipState>()}};
  EXPECT_FALSE(bare.clipRead());
  EXPECT_FALSE(bare.clipWrite("text"));
  EXPECT_EQ(bare.clipSequence(), 0u);
  bare.clipStart(app());
  bare.clipPass(app());
  EXPECT_TRUE(sent().empty());
}

// A clipboard another program keeps open is read again on each pass (its
// sequence unknown), but the log names the cause once, and again only after
// a read has worked in between.
TEST_F(ClipSync, ABusyClipboardIsLoggedOncePerSpellNotEveryPass) {
  test::logCapture caught{test::logCapture::startingWith("clip: read")};
  bridge->clipStart(app());
  board->setUnknownSequence(true);
  board->setBusy(true);
  for (int i = 0; i < 4; i++) bridge->clipPass(app());
  EXPECT_FALSE(bridge->clipRead());
  EXPECT_FALSE(bridge->clipReadImage());
  board->setBusy(false);
  copy("free again");
  bridge->clipPass(app());
  EXPECT_EQ(sent(), std::vector<std::string>{"free again"});
  board->setBusy(true);
  bridge->clipPass(app());
  bridge->clipPass(app());
  const std::string once = std::string("clip: read: ") + memClipboard::busyRead;
  EXPECT_EQ(caught.lines(), (std::vector<std::string>{once, once}));
}

}  // namespace
}  // namespace kv
