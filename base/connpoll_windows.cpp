#include "base/connpoll.h"

namespace kv {

// A completion-port loop would be the way here; until then each
// connection keeps a thread of its own, which Windows schedules well.
std::unique_ptr<connPoll> connPoll::make() { return nullptr; }

size_t connPoll::workers() { return 0; }

}  // namespace kv
