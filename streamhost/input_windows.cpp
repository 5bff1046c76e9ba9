#include <windows.h>

#include "streamhost/input.h"

namespace kv {
namespace {

class sendInputSink final : public inputSink {
 public:
  void mouse(int32_t dx, int32_t dy, int32_t data, uint32_t flags) override {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dx = dx;
    in.mi.dy = dy;
    in.mi.mouseData = static_cast<DWORD>(data);
    in.mi.dwFlags = flags;
    SendInput(1, &in, sizeof in);
  }
  void key(uint16_t scan, uint32_t flags) override {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wScan = scan;
    in.ki.dwFlags = flags;
    SendInput(1, &in, sizeof in);
  }
  bool setCursorPos(int x, int y) override { return SetCursorPos(x, y) != 0; }
  winRect screen() override {
    int x = GetSystemMetrics(SM_XVIRTUALSCREEN), y = GetSystemMetrics(SM_YVIRTUALSCREEN);
    return {x, y, x + GetSystemMetrics(SM_CXVIRTUALSCREEN), y + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  }
};

}  // namespace

std::shared_ptr<inputSink> systemInputSink() { return std::make_shared<sendInputSink>(); }

}  // namespace kv
