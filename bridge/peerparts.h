// The desktop bridge's parts as its peer side (bridge/service.h) reaches
// them, each a small interface. A "NotBuilt" class answers for a part that
// is not there: its routes 501 "not implemented", its kinds "Not available
// on this PC yet", its sequence number 0. agent/ hands in the real ones.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "core/handlers.h"

namespace kv {

class App;

// ---- The clipboard: the Mac's pictures, its texts and the history.

class bridgeClipPart {
 public:
  virtual ~bridgeClipPart() = default;
  virtual httpResponse hClipImage(App& app, httpRequest& req, httpExchange& ex) = 0;
  virtual void noteClip(const std::string& text, const std::string& from) = 0;
  virtual result<void> clipWrite(const std::string& text) = 0;
  virtual uint64_t clipSequence() = 0;
  virtual void clipSeen(const std::string& text) = 0;
  virtual void clipSequenceSeen(uint64_t seq) = 0;
};

class bridgeClipNotBuilt final : public bridgeClipPart {
 public:
  httpResponse hClipImage(App&, httpRequest&, httpExchange&) override { return notImplemented(); }
  void noteClip(const std::string&, const std::string&) override {}
  result<void> clipWrite(const std::string&) override { return notAvailable(); }
  uint64_t clipSequence() override { return 0; }
  void clipSeen(const std::string&) override {}
  void clipSequenceSeen(uint64_t) override {}
};

// ---- The Mac's terminal.

class bridgeShellPart {
 public:
  virtual ~bridgeShellPart() = default;
  virtual httpResponse hShell(App& app, httpRequest& req, httpExchange& ex) = 0;
};

class bridgeShellNotBuilt final : public bridgeShellPart {
 public:
  httpResponse hShell(App&, httpRequest&, httpExchange&) override { return notImplemented(); }
};

// ---- Files sent from the Mac.

class bridgeFilesPart {
 public:
  virtual ~bridgeFilesPart() = default;
  virtual httpResponse hFile(App& app, httpRequest& req, httpExchange& ex) = 0;
  virtual result<void> revealReceived(const std::string& name) = 0;
};

class bridgeFilesNotBuilt final : public bridgeFilesPart {
 public:
  httpResponse hFile(App&, httpRequest&, httpExchange&) override { return notImplemented(); }
  result<void> revealReceived(const std::string&) override { return notAvailable(); }
};

// ---- Opening the Mac's files and received ones on the PC.

class bridgeOpenPart {
 public:
  virtual ~bridgeOpenPart() = default;
  virtual result<std::string> pcOpenFile(App& app, const std::string& side, const std::string& share,
                                         const std::string& rel) = 0;
  virtual result<std::string> pcOpenReceived(App& app, const std::string& name) = 0;
  virtual result<json> desktopRef(App& app) = 0;
};

class bridgeOpenNotBuilt final : public bridgeOpenPart {
 public:
  result<std::string> pcOpenFile(App&, const std::string&, const std::string&, const std::string&) override {
    return notAvailable();
  }
  result<std::string> pcOpenReceived(App&, const std::string&) override { return notAvailable(); }
  result<json> desktopRef(App&) override { return notAvailable(); }
};

// ---- Drops from the Mac and drags out to it.

class bridgeDropPart {
 public:
  virtual ~bridgeDropPart() = default;
  virtual httpResponse hDrop(App& app, httpRequest& req, httpExchange& ex) = 0;
};

class bridgeDropNotBuilt final : public bridgeDropPart {
 public:
  httpResponse hDrop(App&, httpRequest&, httpExchange&) override { return notImplemented(); }
};

class bridgeDragOutPart {
 public:
  virtual ~bridgeDragOutPart() = default;
  virtual httpResponse hDragOut(App& app, httpRequest& req, httpExchange& ex) = 0;
};

class bridgeDragOutNotBuilt final : public bridgeDragOutPart {
 public:
  httpResponse hDragOut(App&, httpRequest&, httpExchange&) override { return notImplemented(); }
};

}  // namespace kv
