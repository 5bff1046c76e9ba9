// The Mac's end of a shell link, written from the wire format on its own:
// it signs the /v1/shell request, reads the raw answer, derives the link key
// and seals and opens the counted records with its own framing code.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/net.h"

namespace kv::test {

class fakeMac;

// The link's crypto as the Mac builds it.
std::string macShellKey(std::string_view pairKey, std::string_view nonce);
std::string macShellNonce(char dir, uint64_t n);
// A whole frame: length, then the record sealed under record number n.
std::string macShellFrame(std::string_view key, char dir, uint64_t n, char kind, std::string_view payload);

class macShell {
 public:
  struct request {
    std::string nonce = "";                         // a fresh random one when empty
    std::optional<std::string> ts = std::nullopt;   // X-TQ-TS as sent; the Mac's now when unset
    std::optional<std::string> sig = std::nullopt;  // X-TQ-Sig as sent; signed right when unset
    std::string method = "POST";
    std::optional<std::string> cols = std::nullopt, rows = std::nullopt;
    std::string pipelined = "";  // bytes sent in the same write right after the headers
    std::string path = "/v1/shell";
  };
  static result<std::unique_ptr<macShell>> open(const fakeMac& mac, uint16_t pcPort, request r);

  int status() const { return status_; }
  const std::string& head() const { return head_; }
  const std::string& refusal() const { return body_; }
  const std::string& key() const { return key_; }
  const std::string& nonce() const { return nonce_; }

  struct record {
    char kind = 0;
    std::string payload;
  };
  // Seals and sends one record with the next Mac count.
  result<void> send(char kind, std::string_view payload);
  result<void> sendRaw(std::string_view bytes);
  // Opens the next PC record ("bad frame" when it does not open).
  result<record> recv(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Output ("o") until the text appears or another kind comes; all of it.
  result<std::string> readUntil(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Whether the PC closed the connection within the time-out (records skipped).
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void close();
  uint64_t sentCount() const { return sendN_; }

  result<void> resize(uint16_t cols, uint16_t rows);

 private:
  std::unique_ptr<netConn> c_;
  int status_ = 0;
  std::string head_, body_, key_, nonce_;
  uint64_t sendN_ = 0, recvN_ = 0;
};

}  // namespace kv::test
