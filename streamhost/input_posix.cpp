#include <mutex>

#include "base/log.h"
#include "streamhost/input.h"

namespace kv {
namespace {

// No input injection on this system: the calls are dropped, said once.
class noInputSink final : public inputSink {
 public:
  void mouse(int32_t, int32_t, int32_t, uint32_t) override { note(); }
  void key(uint16_t, uint32_t) override { note(); }
  bool setCursorPos(int, int) override { return false; }
  winRect screen() override { return {}; }

 private:
  void note() {
    std::call_once(once_, [] { logf("stream: input injection is not available on this system"); });
  }
  std::once_flag once_;
};

}  // namespace

std::shared_ptr<inputSink> systemInputSink() { return std::make_shared<noInputSink>(); }

}  // namespace kv
