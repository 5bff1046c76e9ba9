#include "macviewer/macdecode.h"

namespace kv {

std::unique_ptr<wicDecoder> newWICDecoder() { return std::make_unique<wicDecoderNotBuilt>(); }
std::unique_ptr<wicDecoder> newWICDecoderOf(const std::string&) { return std::make_unique<wicDecoderNotBuilt>(); }

}  // namespace kv
