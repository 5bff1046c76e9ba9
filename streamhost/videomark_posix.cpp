#include <mutex>

#include "base/log.h"
#include "streamhost/videomark.h"

namespace kv {
namespace {

class markingOff final : public videoMarker {
 public:
  void mark(netConn&) override {
    std::call_once(said_, [] { logf("stream: QoS marking off (no traffic flow interface here)"); });
  }

 private:
  std::once_flag said_;
};

}  // namespace

std::shared_ptr<videoMarker> systemVideoMarker() {
  return std::make_shared<markingOff>();
}

}  // namespace kv
