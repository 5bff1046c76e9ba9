#include "streamhost/sound.h"

namespace kv {

namespace {

// This build captures no sound: sessions send none.
class noSound final : public soundSystem {
 public:
  bool present() override { return false; }
  result<std::unique_ptr<soundCapture>> wholePC(mixFormat&) override { return fail("no output device"); }
  result<std::unique_ptr<soundCapture>> program(uint32_t, std::stop_token) override {
    return fail(errProcessLoopbackUnsupported);
  }
  std::vector<soundProcess> processes() override { return {}; }
};

}  // namespace

std::unique_ptr<soundSystem> systemSound() { return std::make_unique<noSound>(); }

}  // namespace kv
