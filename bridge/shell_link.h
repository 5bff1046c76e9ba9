// The shell link: sealed, numbered records both ways over one taken-over
// connection. Each record is a 32-bit big-endian length and an AES-256-GCM
// box (no additional data) whose 12-byte nonce is the sender's direction
// byte, three zeros and the sender's record count, big-endian. The plain
// record is one kind byte and its payload.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "base/net.h"
#include "base/threadsafety.h"

namespace kv {

// Record kinds.
inline constexpr char shellOutput = 'o';  // PC to Mac: terminal output or the start-failure text
inline constexpr char shellExit = 'x';    // PC to Mac: the session is over
inline constexpr char shellInput = 'i';   // Mac to PC: keyboard bytes
inline constexpr char shellResize = 'r';  // Mac to PC: columns and rows, 16-bit big-endian each

// Direction bytes of the sender.
inline constexpr char shellFromPC = 'p';
inline constexpr char shellFromMac = 'm';

// Sealed lengths a receiver takes: a tag and a kind byte at least, 1 MiB at most.
inline constexpr uint32_t shellMinFrame = 17;
inline constexpr uint32_t shellMaxFrame = 1u << 20;

inline constexpr const char* badFrame = "bad frame";

// The 12-byte nonce of record number n sent in direction dir.
std::string shellNonce(char dir, uint64_t n);
// SHA-256 of the pair key text, the link label and the request's nonce text.
std::string shellLinkKey(std::string_view pairKey, std::string_view nonce);

// One side of a link over a connection it does not own.
class shellConn {
 public:
  shellConn(netConn& rw, std::string key, char sendDir, char recvDir);

  // Seals and writes one record; the counter advances even when the write fails.
  result<void> send(char kind, std::string_view payload);
  struct record {
    char kind = 0;
    std::string payload;
  };
  // Reads and opens one record: the read error, or "bad frame" for a length
  // out of bounds (nothing more is read) or a record that does not open
  // under the expected count (the count stays where it was).
  result<record> recv();

  uint64_t sent() const;
  // Only the one receiving task reads this.
  uint64_t received() const { return recvN_; }

 private:
  netConn& rw_;
  aesGcmKeyed cipher_;  // sealing under writeMu_, opening on the receiving task
  const char sendDir_, recvDir_;
  mutable std::mutex writeMu_;
  uint64_t sendN_ KV_GUARDED_BY(writeMu_) = 0;
  std::string frame_ KV_GUARDED_BY(writeMu_);  // the record being written, kept for the next
  uint64_t recvN_ = 0;                         // the receiving task's alone
  std::string sealed_;                         // likewise: the record being read
};

// A link with the key of this pair key and nonce; the PC side sends "p" and
// takes "m", the other side the reverse.
result<std::unique_ptr<shellConn>> newShellConn(netConn& rw, std::string_view pairKey, std::string_view nonce,
                                                bool pcSide);

}  // namespace kv
