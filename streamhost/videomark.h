// Puts a stream connection's socket into the system's audio/video traffic
// flow, so the network can favour it. Where the system has no such
// interface, or it refuses, marking is off and streams go unmarked.
#pragma once

#include <memory>

#include "base/net.h"

namespace kv {

class videoMarker {
 public:
  virtual ~videoMarker() = default;
  // Once per stream connection; never fails.
  virtual void mark(netConn& c) = 0;
};

// The system's marker; agent/ makes the process's one.
std::shared_ptr<videoMarker> systemVideoMarker();

}  // namespace kv
