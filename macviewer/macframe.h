// The wire format of a Mac window stream: the frame cipher, the framing of
// frames and input, the picture's metadata block, the control record and
// the input batches.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "macviewer/viewer.h"

namespace kv {

// 12-byte nonce + 16-byte tag + 8 MiB of picture.
inline constexpr uint32_t macFrameLimit = 12 + 16 + (8u << 20);
inline constexpr size_t macNonceSize = 12;
inline constexpr size_t macBatchLimit = 32;

// AES-256-GCM under the stream's key: frames are opened without additional
// data, input is sealed with the input label as additional data.
struct macCipher {
  explicit macCipher(std::string k) : key(std::move(k)), gcm(key) {}
  std::string key;
  aesGcmKeyed gcm;
};
result<std::shared_ptr<macCipher>> macFrameCipher(std::string_view pairKey);

// Up to n bytes at buf; 0 at the end of the stream.
using macByteReader = std::function<result<size_t>(char* buf, size_t n)>;
// A 32-bit big-endian length, then that many bytes. Lengths of 0 or above
// limit: "invalid Mac video frame length".
result<std::string> readMacFrame(const macByteReader& r, uint32_t limit);
// Length, fresh nonce, ciphertext and tag of plain, in one write.
result<void> writeMacInput(const std::function<result<void>(std::string_view)>& w, macCipher& c,
                           std::string_view plain);
// What writeMacInput writes (without the write).
std::string sealMacInput(macCipher& c, std::string_view plain);

// The metadata block after the start of the picture, when there is one.
void macFrameHeader(std::string_view jpeg, macBitmap& b);
// The fields of a block of fieldLen bytes.
void macFrameMetadata(std::string_view fields, size_t fieldLen, macBitmap& b);

class wicDecoder;
// A frame opened: a picture, a control record's bytes, or nothing.
using macDecoded = std::variant<std::monostate, std::shared_ptr<macBitmap>, std::string>;
class macPixelBudget;
// A picture beyond the budget (when given) gives nothing, as a bad one does.
macDecoded decodeMacPacket(wicDecoder* wic, macCipher& c, std::string_view frame, macPixelBudget* budget = nullptr);

// A control record as read. ok is false when any field had the wrong type.
struct macControl {
  bool ok = true;
  uint32_t open = 0;
  std::string title, app;
  std::string cursor;  // Base64 text
  int32_t hx = 0, hy = 0;
  std::optional<std::string> corner;  // Base64 text; absent: no change
  int32_t n = 0, w = 0;
};
// Nothing for text that is not a JSON object.
std::optional<macControl> parseMacControl(std::string_view text);
// The mask a record's corner makes, when its fields agree.
std::optional<macCorner> macCornerOf(const macControl& c);

// The batch's next record: merged into the batch's last entry where it
// may be, appended otherwise.
void addToBatch(std::vector<macInputRecord>& batch, const macInputRecord& r);
// [[k,a,b,c,d],...]
std::string encodeBatch(const std::vector<macInputRecord>& batch);

// "Invalid Mac window ID" unless the text is a decimal 1..4294967295.
std::optional<uint32_t> parseMacWindowID(std::string_view text);

}  // namespace kv
