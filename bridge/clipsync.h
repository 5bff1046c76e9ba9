// The clipboard's part of the desktop bridge: the sync task that sends each
// new text copied on the PC to the Mac, the texts and pictures the Mac sends,
// the history the control panel shows, and pictures offered either way.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/taskgroup.h"
#include "base/tasks.h"
#include "base/threadsafety.h"
#include "bridge/clipboard.h"
#include "bridge/clipstate.h"
#include "bridge/cliptext.h"
#include "bridge/peerparts.h"
#include "core/peerapi.h"

namespace kv {

class App;

// Pictures travel as PNG files of 32 bytes to 40 MiB; a bitmap read from
// the clipboard may be up to 160 MiB before it becomes one.
inline constexpr size_t pictureMinBytes = 32;
inline constexpr size_t pictureSendLimit = 40 << 20;
inline constexpr size_t dibReadLimit = 160 << 20;
// The most of a sealed picture's request body /v1/clipimg reads.
inline constexpr size_t pictureBodyLimit = pictureSendLimit + 64;
// A queued message reaches the other computer inside a /v1/info answer,
// which it reads only up to infoReplyLimit: a "clip" whose queued form takes
// more than half of that is not queued.
inline constexpr size_t clipQueueLimit = infoReplyLimit / 2;

class clipBridge final : public bridgeClipPart {
 public:
  using httpFn = std::function<result<httpClientResponse>(const httpClientRequest&)>;
  struct options {
    // agent/ hands in systemClipboard().
    std::shared_ptr<clipboard> board = std::make_shared<clipboardNotBuilt>();
    Clock& clock;
    // The client to the Mac; without one, nothing is sent.
    httpFn http = [](const httpClientRequest&) -> result<httpClientResponse> {
      return fail("not available on this system");
    };
    // What the sync last saw (required).
    std::shared_ptr<clipState> state{};
  };
  explicit clipBridge(options o);
  ~clipBridge();
  clipBridge(const clipBridge&) = delete;
  clipBridge& operator=(const clipBridge&) = delete;

  // ---- Text on the clipboard.
  // The clipboard's text, line ends LF; nothing when there is none, it is
  // longer than 1,048,576 UTF-16 units or the clipboard stays busy.
  std::optional<std::string> clipRead();
  // Puts a text on the clipboard (NULs dropped, line ends CR LF).
  result<void> clipWrite(const std::string& text) override;
  uint64_t clipSequence() override;
  // A text that came from the Mac or the panel, and the sequence number its
  // write left: the sync does not take them for a copy of the user's.
  void clipSeen(const std::string& text) override;
  void clipSequenceSeen(uint64_t seq) override;

  // ---- History.
  void noteClip(const std::string& text, const std::string& from) override;
  std::vector<clipEntry> clipHistory() const;
  std::optional<std::string> clipText(long long id) const;

  // ---- The sync task: reads the clipboard once, then a pass every 700 ms.
  // It waits for the picture offers it started before it returns.
  void clipLoop(App& app, std::stop_token stop);
  // Its first look: a text already on the clipboard is not sent.
  void clipStart(App& app);
  // One pass: a new text goes to the Mac as "clip", a new picture is offered.
  void clipPass(App& app);

  // ---- Pictures.
  // The clipboard's picture as PNG: its "PNG" bytes unchanged, else its
  // bitmap encoded at the fastest level; nothing when neither serves.
  std::optional<std::string> clipReadImage();
  // Puts a PNG on the clipboard as a bitmap and as "PNG".
  result<void> clipWriteImage(std::string_view png);
  // Sends a picture straight to the Mac's /v1/clipimg unless it repeats the
  // last one, follows a received one within 2 s, or there is no direct path
  // (pictures are never queued). A skipped picture is no error.
  result<void> offerClipImage(App& app, const std::string& png);
  // POST /v1/clipimg: a sealed PNG from the Mac.
  httpResponse hClipImage(App& app, httpRequest& req, httpExchange& ex) override;
  // POST /api/clip/image: a PNG in the body, offered to the Mac.
  httpResponse uiClipImage(App& app, httpRequest& req, httpExchange& ex);
  // Waits until no picture offer of the sync task runs.
  void waitOffers() { offers_.wait(); }

 private:
  void sendClip(App& app, const std::string& key, const std::string& text);
  // Logs a read's failure once per cause; nullptr: the read worked.
  void readFailed(const Error* e);

  std::shared_ptr<clipboard> board_;
  Clock& clock_;
  httpFn http_;
  std::shared_ptr<clipState> state_;
  clipHistoryStore history_;

  // The picture lock: the last picture that passed and when one arrived.
  std::mutex picMu_;
  std::string lastHash_ KV_GUARDED_BY(picMu_);
  std::optional<steadyTime> lastReceived_ KV_GUARDED_BY(picMu_);

  // The text this side last put on the clipboard, as a read gives it back:
  // a pass that finds it there has not seen a copy of the user's, even when
  // a newer text from the Mac has already been marked as seen.
  std::mutex writtenMu_;
  std::optional<std::string> written_ KV_GUARDED_BY(writtenMu_);

  // The cause of the last failed read, already logged; empty after one that worked.
  std::mutex readErrMu_;
  std::string readErr_ KV_GUARDED_BY(readErrMu_);

  taskGroup offers_;
};

}  // namespace kv
