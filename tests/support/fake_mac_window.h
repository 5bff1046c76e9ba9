// The Mac's side of a Mac window stream for tests: /v1/stream with
// X-TQ-Mac-Window on a fake Mac. It checks the request's signature and
// headers, answers 200 (saying "duplex" or not) or a refusal, streams the
// frames a test hands it, and opens the input frames the PC writes up the
// request body. Its frame key and sealing are its own, built from the crypto
// primitives and the label table.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_mac.h"

namespace kv::test {

class fakeMacWindow {
 public:
  struct plan {
    int status = 200;
    std::string refusal;  // the body of a refusal, as it stands
    bool duplex = true;   // X-TQ-Input: duplex in the reply
  };
  explicit fakeMacWindow(fakeMac& mac);
  // Ends every stream and waits for them.
  ~fakeMacWindow();
  fakeMacWindow(const fakeMacWindow&) = delete;
  fakeMacWindow& operator=(const fakeMacWindow&) = delete;

  void setPlan(plan p);

  // ---- Its own crypto.
  std::string frameKey() const;
  // Nonce, ciphertext and tag of plain under the frame key (or another pair key's).
  std::string seal(std::string_view plain) const;
  std::string sealUnder(std::string_view pairKey, std::string_view plain) const;
  // A 32-bit big-endian length, then bytes.
  static std::string framed(std::string_view bytes);

  // ---- What goes down the stream: wire bytes, sent in order to the
  // newest stream (or kept for the next one).
  void send(std::string wire);
  void sendFrame(std::string_view plain) { send(framed(seal(plain))); }
  // Ends the newest stream (the Mac closes it).
  void end();

  struct call {
    std::string id, ts, sig, input, strips;
    bool valid = false;  // signed right over the id, with both headers
  };
  std::vector<call> calls() const;
  // Batches the PC sent up the body, opened; frames that would not open count in badInputs.
  std::vector<std::string> inputs() const;
  std::vector<std::string> waitInputs(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  size_t badInputs() const;
  // Whether the PC's side of the newest stream has closed (its body ended).
  bool waitBodyClosed(std::chrono::milliseconds timeout) const;
  size_t streamsOpen() const;

 private:
  httpResponse serve(httpRequest& req, httpExchange& x);
  void readBody(netConn& c);

  fakeMac& mac_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  plan plan_;
  std::vector<call> calls_;
  std::deque<std::string> outgoing_;
  bool endNow_ = false;
  bool ending_ = false;
  bool bodyClosed_ = false;
  size_t open_ = 0;
  size_t seq_ = 0;  // streams accepted
  std::vector<std::string> inputs_;
  size_t bad_ = 0;
};

// JPEGs made now by TurboJPEG from a picture of one colour (B, G, R), or
// from pixels the caller filled (B, G, R, A rows).
std::string testJPEG(int w, int h, uint8_t b, uint8_t g, uint8_t r, int quality = 90);
std::string testJPEGOf(const std::vector<uint8_t>& bgra, int w, int h, int quality = 90);
// The metadata block put right after the JPEG's start: L − 6 = fields.size().
std::string withMacMetadata(std::string_view jpeg, std::string_view fields);
// Big-endian fields.
void putBE32(std::string& out, int32_t v);
void putBE64(std::string& out, int64_t v);

}  // namespace kv::test
