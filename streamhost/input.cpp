#include "streamhost/input.h"

#include <utility>

#include "streamhost/framing.h"

namespace kv {

injector::injector(std::shared_ptr<inputSink> sink) : sink_(std::move(sink)) {}

void injector::applyInput(char type, std::string_view p) {
  const size_t n = p.size();
  switch (type) {
    case 'B': {
      if (n < 2) return;
      static constexpr uint32_t press[] = {mouseFlag::leftDown, mouseFlag::rightDown, mouseFlag::middleDown};
      uint8_t button = static_cast<uint8_t>(p[0]);
      if (button > 2) return;
      // Each release flag is its press flag doubled.
      uint32_t flag = p[1] != 0 ? press[button] : press[button] << 1;
      if (n >= 6) {
        applyAbsoluteMouse(getBE16(p, 2), getBE16(p, 4), flag);
      } else {
        sink_->mouse(0, 0, 0, flag);
      }
      return;
    }
    case 'K': {
      if (n < 3) return;
      auto sk = macKeyMap(getBE16(p, 0));
      if (!sk) return;
      scanEvent(sk->code, sk->extended, p[2] != 0);
      return;
    }
    case 'M':
      if (n >= 4) applyAbsoluteMouse(getBE16(p, 0), getBE16(p, 2), 0);
      return;
    case 'W': {
      if (n < 4) return;
      auto h = static_cast<int16_t>(getBE16(p, 0));
      auto v = static_cast<int16_t>(getBE16(p, 2));
      if (v != 0) sink_->mouse(0, 0, v, mouseFlag::wheel);
      if (h != 0) sink_->mouse(0, 0, h, mouseFlag::hwheel);
      return;
    }
    case 'X':
      if (n >= 4) scanEvent(getBE16(p, 0), p[2] != 0, p[3] != 0);
      return;
    default:
      return;
  }
}

void injector::applyAbsoluteMouse(uint16_t x, uint16_t y, uint32_t buttonFlags) {
  const winRect vs = sink_->screen();
  if (vs.width() != 0 && vs.height() != 0) {
    // 64-bit products: 65535 times a wide virtual screen overflows 32 bits
    // once the desktop is wider than 32767 pixels.
    int64_t px = int64_t(vs.left) + ((int64_t(x) * vs.width()) >> 16);
    int64_t py = int64_t(vs.top) + ((int64_t(y) * vs.height()) >> 16);
    if (sink_->setCursorPos(static_cast<int>(px), static_cast<int>(py))) {
      if (buttonFlags != 0) sink_->mouse(0, 0, 0, buttonFlags);
      return;
    }
  }
  sink_->mouse(
      x, y, 0,
      buttonFlags | mouseFlag::move | mouseFlag::moveNoCoalesce | mouseFlag::virtualDesk | mouseFlag::absolute);
}

void injector::relativeMove(int16_t dx, int16_t dy) { sink_->mouse(dx, dy, 0, mouseFlag::move); }

void injector::sendScan(uint16_t code, bool extended, bool down) {
  uint32_t flags = keyFlag::scanCode;
  if (extended) flags |= keyFlag::extended;
  if (!down) flags |= keyFlag::keyUp;
  sink_->key(code, flags);
}

void injector::scanEvent(uint16_t code, bool extended, bool down) {
  {
    std::lock_guard lk(mu_);
    if (down) {
      held_.insert({code, extended});
    } else {
      held_.erase({code, extended});
    }
  }
  sendScan(code, extended, down);
}

void injector::releaseAllKeys() {
  std::set<scanKey> keys;
  {
    std::lock_guard lk(mu_);
    keys.swap(held_);
  }
  for (const auto& k : keys) sendScan(k.code, k.extended, false);
  for (uint32_t f : {mouseFlag::leftUp, mouseFlag::rightUp, mouseFlag::middleUp}) sink_->mouse(0, 0, 0, f);
}

std::vector<scanKey> injector::heldKeys() const {
  std::lock_guard lk(mu_);
  return {held_.begin(), held_.end()};
}

}  // namespace kv
