// No desktop clipboard in the Linux build: nothing to read, writes refused.
#include "bridge/clipboard.h"

namespace kv {

namespace {

class noClipboard final : public clipboard {
 public:
  uint64_t sequence() override { return 0; }
  std::optional<std::u16string> readUnicode(size_t) override { return std::nullopt; }
  result<void> writeUnicode(std::u16string_view) override { return fail(unavailable); }
  std::optional<clipFormats> readPicture(size_t, size_t) override { return std::nullopt; }
  result<void> writePicture(std::string_view, std::string_view) override { return fail(unavailable); }

 private:
  static constexpr const char* unavailable = "the clipboard isn’t available on this system";
};

}  // namespace

std::shared_ptr<clipboard> systemClipboard() { return std::make_shared<noClipboard>(); }

}  // namespace kv
