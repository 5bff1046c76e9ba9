// The fake Mac's side of a /v1/stream connection: it signs the request as
// the Mac does, reads the answer, then speaks the stream messages (its own
// framing code, written from the wire format), and a recorder of injected
// input for the PC's side.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/net.h"
#include "streamhost/input.h"

namespace kv::test {

class fakeMac;

class macStream {
 public:
  struct request {
    std::vector<std::pair<std::string, std::string>> headers;  // besides the signature
    std::optional<std::string> ts;                             // X-TQ-TS as sent; the Mac's now when unset
    std::optional<std::string> sig;                            // X-TQ-Sig as sent; signed right when unset
    std::string method = "POST";
    std::string pipelined;  // bytes sent in the same write right after the headers
  };
  // Opens /v1/stream on 127.0.0.1:pcPort; a transport failure is an error,
  // any status is a result (a refusal's body in refusal()).
  static result<std::unique_ptr<macStream>> open(const fakeMac& mac, uint16_t pcPort, const request& r);

  int status() const { return status_; }
  const std::string& refusal() const { return body_; }

  struct msg {
    char type = 0;
    std::string payload;
  };
  result<void> send(char type, std::string_view payload);
  // The raw header of a message announcing len bytes, then the bytes given.
  result<void> sendRaw(std::string_view bytes);
  result<msg> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until a message of this type comes (others skipped).
  result<msg> readType(char type, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the PC closed the connection within the time-out.
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void close();

  // ---- The Mac's messages.
  result<void> ping(uint8_t code) { return send('P', std::string(1, static_cast<char>(code))); }
  result<void> key(uint16_t macCode, bool down);
  result<void> scan(uint16_t code, bool extended, bool down);
  result<void> move(uint16_t x, uint16_t y);
  result<void> button(uint8_t button, bool down);
  result<void> buttonAt(uint8_t button, bool down, uint16_t x, uint16_t y);
  result<void> wheel(int16_t horizontal, int16_t vertical);
  result<void> windowOp(const std::string& json) { return send('G', json); }

  static std::string be16(uint16_t v);

 private:
  std::unique_ptr<netConn> c_;
  int status_ = 0;
  std::string body_;
};

// Records what injection asked of the system.
class inputRecorder final : public inputSink {
 public:
  struct event {
    enum kind { mouse, key, cursor } what;
    int32_t dx = 0, dy = 0, data = 0;
    uint32_t flags = 0;
    uint16_t scan = 0;
    bool operator==(const event&) const = default;
  };
  static event mouseEv(int32_t dx, int32_t dy, int32_t data, uint32_t flags) {
    return {event::mouse, dx, dy, data, flags, 0};
  }
  static event keyEv(uint16_t scan, uint32_t flags) { return {event::key, 0, 0, 0, flags, scan}; }
  static event cursorEv(int x, int y) { return {event::cursor, x, y, 0, 0, 0}; }

  void mouse(int32_t dx, int32_t dy, int32_t data, uint32_t flags) override;
  void key(uint16_t scan, uint32_t flags) override;
  bool setCursorPos(int x, int y) override;
  winRect screen() override;

  void setScreen(winRect s);
  void refuseCursor(bool on);
  std::vector<event> events() const;
  // Waits until at least n events were recorded; the events then.
  std::vector<event> waitEvents(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear();

 private:
  void add(event e);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<event> ev_;
  winRect screen_{0, 0, 1920, 1080};
  bool refuse_ = false;
};

}  // namespace kv::test
