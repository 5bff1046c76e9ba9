// The Mac's end of the fast link over a real UDP socket on 127.0.0.1: the
// separate KCP client (kcp_client.h) for each conversation, with the lossy
// network between it and the socket in both directions, and the stream's
// frames read and written from the byte layout on their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/kcp_client.h"

namespace kv::test {

using byteString = std::vector<std::uint8_t>;

struct streamFrame {
  std::uint8_t kind = 0;
  byteString payload;
  bool operator==(const streamFrame&) const = default;
};
// The whole frames at the front of a stream; *rest (if given) gets the count
// of bytes after them.
std::vector<streamFrame> parseFrames(const byteString& stream, std::size_t* rest = nullptr);
byteString frameBytes(std::uint8_t kind, const byteString& payload);
// The data bytes of the frames, up to a close frame.
byteString frameData(const std::vector<streamFrame>& frames);

class fastPeer {
 public:
  struct options {
    netFaults faults;
    std::uint64_t seed = 1;
    kcpClient::settings kcp;
  };
  explicit fastPeer(std::uint16_t serverPort);
  fastPeer(std::uint16_t serverPort, options o);
  ~fastPeer();
  fastPeer(const fastPeer&) = delete;
  fastPeer& operator=(const fastPeer&) = delete;

  std::uint16_t localPort() const { return localPort_; }

  // Stream bytes as they are (the conversation opens with its first write).
  void writeRaw(std::uint32_t conv, const byteString& bytes);
  // Data frames of at most 32768 bytes.
  void writeData(std::uint32_t conv, const byteString& bytes);
  void writeFrame(std::uint32_t conv, std::uint8_t kind, const byteString& payload = {});
  // Every stream byte received on the conversation so far.
  byteString received(std::uint32_t conv);
  std::vector<streamFrame> frames(std::uint32_t conv) { return parseFrames(received(conv)); }
  // A close frame has arrived.
  bool closedByServer(std::uint32_t conv);
  // Data bytes received so far (frames up to a close).
  std::size_t dataReceived(std::uint32_t conv);
  // Drops what is kept of a conversation (long runs).
  void forget(std::uint32_t conv);
  // Everything written on the conversation has been acknowledged.
  bool idle(std::uint32_t conv);
  // One datagram straight to the server, as it is.
  void sendDatagram(const byteString& d);
  // Polls pred every millisecond until it holds or limit passes.
  static bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit);

 private:
  struct conversation {
    std::unique_ptr<kcpClient> kcp;
    byteString in;
    std::size_t scanned = 0;  // frames before this offset have been looked at
    bool closed = false;      // a close frame was among them
    std::size_t data = 0;     // data bytes in them
  };
  void loop(std::stop_token stop);
  conversation& conv(std::uint32_t id);  // mu_ held
  std::uint32_t now() const;

  std::uint16_t serverPort_;
  std::uint16_t localPort_ = 0;
  options opt_;
  struct sock;
  std::unique_ptr<sock> sock_;
  std::mutex mu_;
  lossyNet net_;
  std::map<std::uint32_t, conversation> convs_;
  std::jthread thread_;
};

}  // namespace kv::test
