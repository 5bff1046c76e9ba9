// Address and small text readers that see outside text: the peer server's
// address filter (judged against the C library's own address parser), Host
// headers, typed join addresses and pairing codes, host:port splitting,
// query strings, fast-link peer keys, URL decoding, Base64, hex and UTF-8
// cutting.
#include <arpa/inet.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "base/crypto.h"
#include "base/http.h"
#include "base/net.h"
#include "base/text.h"
#include "core/fastlink.h"
#include "core/pair.h"
#include "core/peer.h"
#include "core/tailscale.h"
#include "fuzz/fuzz_common.h"

namespace {

bool in4(uint32_t a, uint32_t net, int bits) { return (a & (bits == 0 ? 0 : ~uint32_t(0) << (32 - bits))) == net; }

bool allowed4(uint32_t a) {
  return in4(a, 0x7F000000, 8) || in4(a, 0x0A000000, 8) || in4(a, 0xAC100000, 12) || in4(a, 0xC0A80000, 16) ||
         in4(a, 0xA9FE0000, 16) || in4(a, 0x64400000, 10);
}

// The filter's answer computed with inet_pton, and the IPv4 address it reads.
bool reference(const std::string& s, std::string& v4) {
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    v4 = s;
    return allowed4(ntohl(a4.s_addr));
  }
  unsigned char b[16];
  if (inet_pton(AF_INET6, s.c_str(), b) != 1) return false;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mapped, 12) == 0) {
    uint32_t a = uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15];
    v4 = kv::formatIPv4(a);
    return allowed4(a);
  }
  static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(b, loop, 16) == 0 || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

void addresses(const std::string& s) {
  bool ours = kv::allowedAddress(s);
  kv::httpRequest req;
  req.remoteIP = s;
  KV_FUZZ_CHECK(kv::allowedRemote(req) == ours);
  KV_FUZZ_CHECK(kv::peerFilter(req).has_value() == !ours);
  std::string host = kv::remoteHost(req);
  if (kv::isPrivateIPv4(s)) KV_FUZZ_CHECK(ours && !host.empty());
  if (kv::isTailscaleIP(s)) KV_FUZZ_CHECK(ours);

  // Without brackets or a zone, the filter must agree with the C library.
  if (s.find_first_of("[]%") == std::string::npos && s.find('\0') == std::string::npos) {
    std::string refV4;
    bool ref = reference(s, refV4);
    KV_FUZZ_CHECK(ours == ref);
    KV_FUZZ_CHECK(host == refV4);
    KV_FUZZ_CHECK(kv::allowedAddress("[" + s + "]") == ours);
    KV_FUZZ_CHECK(kv::allowedAddress(s + "%eth0") == ours || s.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string a = in.ConsumeRandomLengthString(80);
  std::string b = in.ConsumeRemainingBytesAsString();

  addresses(a);

  if (kv::validHostHeader(a)) {
    KV_FUZZ_CHECK(a.size() <= 300 && a.find_first_of(" \t\r\n\"'`$;&|<>") == std::string::npos);
    (void)kv::installScript(a);
  }
  kv::cand c = kv::parseJoinAddress(a, 47800);
  KV_FUZZ_CHECK(c.port >= 1 && c.port <= 65535);
  std::string code = kv::normalizeCode(a);
  KV_FUZZ_CHECK(code.size() <= a.size() &&
                code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") == std::string::npos);
  KV_FUZZ_CHECK(kv::normalizeCode(code) == code);

  // A host with brackets of its own is taken as it stands and does not
  // join back; every other one does.
  if (auto hp = kv::splitHostPort(a); hp && hp->first.find_first_of("[]") == std::string::npos) {
    auto again = kv::splitHostPort(kv::joinHostPort(hp->first, hp->second));
    KV_FUZZ_CHECK(again && *again == *hp);
  }
  if (auto v4 = kv::parseIPv4(a)) KV_FUZZ_CHECK(kv::formatIPv4(*v4) == a);
  (void)kv::unmapIPv4(a);

  // A UDP source kept as a key reads back as the same address and port.
  std::string key = kv::udpPeerKey(a, 47800);
  if (!key.empty()) {
    auto p = kv::udpPeerOf(key);
    KV_FUZZ_CHECK(p && p->port == 47800 && kv::udpPeerKey(p->ip, p->port) == key);
  }
  (void)kv::udpPeerOf(a);

  kv::httpRequest q;
  q.rawQuery = b;
  (void)q.query(a);
  (void)q.hasQuery(a);

  std::string dec = kv::urlDecode(b, in.remaining_bytes() % 2 == 0);
  KV_FUZZ_CHECK(dec.size() <= b.size());
  KV_FUZZ_CHECK(kv::urlDecode(kv::urlEncodeQuery(b), true) == b);

  if (auto raw = kv::base64Decode(b)) KV_FUZZ_CHECK(kv::base64Decode(kv::base64Encode(*raw)) == *raw);
  KV_FUZZ_CHECK(kv::base64Decode(kv::base64Encode(b)) == b);
  if (auto raw = kv::hexDecode(b)) KV_FUZZ_CHECK(kv::hexEncode(*raw).size() == b.size());
  KV_FUZZ_CHECK(kv::hexDecode(kv::hexEncode(b)) == b);

  std::size_t max = a.size();
  std::string_view cut = kv::cutUtf8(b, max);
  KV_FUZZ_CHECK(cut.size() <= max && b.starts_with(cut));
  if (kv::validUtf8(b)) KV_FUZZ_CHECK(kv::validUtf8(cut));
  if (kv::validUtf8(b)) KV_FUZZ_CHECK(kv::narrow(kv::widen16(b)) == b);
  return 0;
}
