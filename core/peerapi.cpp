#include "core/peerapi.h"

#include "core/sign.h"

namespace kv {

bool fileOutbox(std::vector<peerMsg>& outbox, peerMsg m, long long now) {
  std::erase_if(outbox, [&](const peerMsg& old) { return !inWindow(parseTS(old.ts), now, msgWindow, false); });
  if (outbox.size() >= outboxLimit) return false;
  outbox.push_back(std::move(m));
  return true;
}

const Error& errQueued() {
  static const Error e("queued");
  return e;
}

bool isQueued(const Error& e) { return e.msg == errQueued().msg; }

}  // namespace kv
