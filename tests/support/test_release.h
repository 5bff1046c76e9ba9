// Fixtures for release downloads: a key pair made for one test run (its
// private half never leaves the process), and ZIP archives built in memory.
#pragma once

#include <string>
#include <vector>

namespace kv::test {

// A fresh Ed25519 key pair.
class testSigner {
 public:
  testSigner();
  ~testSigner();
  testSigner(const testSigner&) = delete;
  testSigner& operator=(const testSigner&) = delete;
  const std::string& publicKey() const { return pub_; }  // 32 bytes
  std::string sign(const std::string& message) const;    // 64 bytes

 private:
  void* key_;
  std::string pub_;
};

struct zipEntry {
  std::string name;  // as stored, "/" between folders
  std::string data;
  bool folder = false;
};

// A ZIP archive of the entries, in order, stored without compression.
std::string makeZip(const std::vector<zipEntry>& entries);

}  // namespace kv::test
