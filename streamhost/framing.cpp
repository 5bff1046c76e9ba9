#include "streamhost/framing.h"

namespace kv {

std::string frame(char type, std::string_view payload) {
  std::string out;
  out.reserve(5 + payload.size());
  out += type;
  putBE32(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

result<streamMsg> readMessage(netConn& c, size_t maxLen) {
  char head[5];
  if (auto r = readFull(c, head, sizeof head); !r) return fail(r.error());
  uint32_t n = getBE32(std::string_view(head, 5), 1);
  if (n > maxLen) return fail("message too large");
  streamMsg m;
  m.type = head[0];
  m.payload.resize(n);
  if (n > 0) {
    if (auto r = readFull(c, m.payload.data(), n); !r) return fail(r.error());
  }
  return m;
}

}  // namespace kv
