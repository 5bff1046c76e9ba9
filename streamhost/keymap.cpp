#include "streamhost/keymap.h"

#include <algorithm>
#include <array>
#include <utility>

#include "streamhost/framing.h"

namespace kv {
namespace {

struct keyRow {
  uint16_t mac;
  scanKey pc;
};

// Sorted by Mac code. Both Command keys and Control land on Ctrl or the
// Windows key, so the Mac's shortcuts keep working under the same fingers;
// left Option is AltGr (extended right Alt) for the third-level characters.
constexpr std::array<keyRow, 85> rows{{
    {0x00, {0x1E, false}},  // A -> A
    {0x01, {0x1F, false}},  // S -> S
    {0x02, {0x20, false}},  // D -> D
    {0x03, {0x21, false}},  // F -> F
    {0x04, {0x23, false}},  // H -> H
    {0x05, {0x22, false}},  // G -> G
    {0x06, {0x2C, false}},  // Z -> Z
    {0x07, {0x2D, false}},  // X -> X
    {0x08, {0x2E, false}},  // C -> C
    {0x09, {0x2F, false}},  // V -> V
    {0x0A, {0x56, false}},  // ISO section key -> ISO key beside left Shift
    {0x0B, {0x30, false}},  // B -> B
    {0x0C, {0x10, false}},  // Q -> Q
    {0x0D, {0x11, false}},  // W -> W
    {0x0E, {0x12, false}},  // E -> E
    {0x0F, {0x13, false}},  // R -> R
    {0x10, {0x15, false}},  // Y -> Y
    {0x11, {0x14, false}},  // T -> T
    {0x12, {0x02, false}},  // 1 -> 1
    {0x13, {0x03, false}},  // 2 -> 2
    {0x14, {0x04, false}},  // 3 -> 3
    {0x15, {0x05, false}},  // 4 -> 4
    {0x16, {0x07, false}},  // 6 -> 6
    {0x17, {0x06, false}},  // 5 -> 5
    {0x18, {0x0D, false}},  // = (equal) -> =
    {0x19, {0x0A, false}},  // 9 -> 9
    {0x1A, {0x08, false}},  // 7 -> 7
    {0x1B, {0x0C, false}},  // - (minus) -> -
    {0x1C, {0x09, false}},  // 8 -> 8
    {0x1D, {0x0B, false}},  // 0 -> 0
    {0x1E, {0x1B, false}},  // ] (right bracket) -> ]
    {0x1F, {0x18, false}},  // O -> O
    {0x20, {0x16, false}},  // U -> U
    {0x21, {0x1A, false}},  // [ (left bracket) -> [
    {0x22, {0x17, false}},  // I -> I
    {0x23, {0x19, false}},  // P -> P
    {0x24, {0x1C, false}},  // Return -> Enter
    {0x25, {0x26, false}},  // L -> L
    {0x26, {0x24, false}},  // J -> J
    {0x27, {0x28, false}},  // ' (quote) -> '
    {0x28, {0x25, false}},  // K -> K
    {0x29, {0x27, false}},  // ; (semicolon) -> ;
    {0x2A, {0x2B, false}},  // backslash -> backslash
    {0x2B, {0x33, false}},  // , (comma) -> ,
    {0x2C, {0x35, false}},  // / (slash) -> /
    {0x2D, {0x31, false}},  // N -> N
    {0x2E, {0x32, false}},  // M -> M
    {0x2F, {0x34, false}},  // . (period) -> .
    {0x30, {0x0F, false}},  // Tab -> Tab
    {0x31, {0x39, false}},  // Space -> Space
    {0x32, {0x29, false}},  // grave accent -> grave accent
    {0x33, {0x0E, false}},  // Delete (backspace) -> Backspace
    {0x35, {0x01, false}},  // Escape -> Esc
    {0x36, {0x5B, true}},   // right Command -> left Windows
    {0x37, {0x1D, false}},  // left Command -> left Ctrl
    {0x38, {0x2A, false}},  // left Shift -> left Shift
    {0x39, {0x3A, false}},  // Caps Lock -> Caps Lock
    {0x3A, {0x38, true}},   // left Option -> right Alt
    {0x3B, {0x1D, false}},  // left Control -> left Ctrl
    {0x3C, {0x36, false}},  // right Shift -> right Shift
    {0x3D, {0x38, false}},  // right Option -> left Alt
    {0x3E, {0x1D, true}},   // right Control -> right Ctrl
    {0x4C, {0x1C, true}},   // keypad Enter -> keypad Enter
    {0x60, {0x3F, false}},  // F5 -> F5
    {0x61, {0x40, false}},  // F6 -> F6
    {0x62, {0x41, false}},  // F7 -> F7
    {0x63, {0x3D, false}},  // F3 -> F3
    {0x64, {0x42, false}},  // F8 -> F8
    {0x65, {0x43, false}},  // F9 -> F9
    {0x67, {0x57, false}},  // F11 -> F11
    {0x6D, {0x44, false}},  // F10 -> F10
    {0x6F, {0x58, false}},  // F12 -> F12
    {0x72, {0x52, true}},   // Help -> Insert
    {0x73, {0x47, true}},   // Home -> Home
    {0x74, {0x49, true}},   // Page Up -> Page Up
    {0x75, {0x53, true}},   // Forward Delete -> Delete
    {0x76, {0x3E, false}},  // F4 -> F4
    {0x77, {0x4F, true}},   // End -> End
    {0x78, {0x3C, false}},  // F2 -> F2
    {0x79, {0x51, true}},   // Page Down -> Page Down
    {0x7A, {0x3B, false}},  // F1 -> F1
    {0x7B, {0x4B, true}},   // Left Arrow -> Left
    {0x7C, {0x4D, true}},   // Right Arrow -> Right
    {0x7D, {0x50, true}},   // Down Arrow -> Down
    {0x7E, {0x48, true}},   // Up Arrow -> Up
}};

static_assert(std::is_sorted(rows.begin(), rows.end(), [](const keyRow& a, const keyRow& b) { return a.mac < b.mac; }));

}  // namespace

std::optional<scanKey> macKeyMap(uint16_t macCode) {
  auto it = std::lower_bound(rows.begin(), rows.end(), macCode, [](const keyRow& r, uint16_t c) { return r.mac < c; });
  if (it == rows.end() || it->mac != macCode) return std::nullopt;
  return it->pc;
}

size_t macKeyMapSize() { return rows.size(); }

std::optional<std::string> scanPayload(std::string_view k) {
  if (k.size() < 3) return std::nullopt;
  auto sk = macKeyMap(getBE16(k, 0));
  if (!sk) return std::nullopt;
  std::string x;
  putBE16(x, sk->code);
  x += static_cast<char>(sk->extended ? 1 : 0);
  x += k[2];
  return x;
}

}  // namespace kv
