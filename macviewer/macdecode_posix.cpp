#include "macviewer/macdecode.h"

namespace kv {

namespace {

// No imaging component here: the plain decoder does every picture.
class noWIC final : public wicDecoder {
 public:
  result<bgraPicture> decode(std::string_view) override { return fail("no WIC"); }
};

}  // namespace

std::unique_ptr<wicDecoder> newWICDecoder() { return std::make_unique<noWIC>(); }
std::unique_ptr<wicDecoder> newWICDecoderOf(const std::string&) { return std::make_unique<noWIC>(); }

}  // namespace kv
