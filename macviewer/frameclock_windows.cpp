#include <windows.h>

#include <dwmapi.h>

#include "base/hresult.h"
#include "macviewer/viewer.h"

namespace kv {

namespace {

class dwmFrames final : public frameClock {
 public:
  result<void> nextFrame() override {
    HRESULT hr = DwmFlush();
    if (FAILED(hr)) return fail(hrErr("DwmFlush", static_cast<uint32_t>(hr)));
    return {};
  }
};

}  // namespace

std::shared_ptr<frameClock> systemFrameClock() { return std::make_shared<dwmFrames>(); }

}  // namespace kv
