#include "appwindows/desk.h"

namespace kv {

appWindowsDesk::appWindowsDesk(const std::filesystem::path& settings, deskParts parts)
    : facts_(std::move(parts.facts)),
      actions_(std::move(parts.actions)),
      opaque_([ffmpeg = std::move(parts.ffmpeg)](hwnd_t w) { return measureOpaque(ffmpeg->ffmpegPath(), w); }),
      scanner_(*facts_, &opaque_, std::move(parts.openHelper), std::move(parts.streams)),
      topmost_(settings / "topmost", scanner_, *actions_),
      chrome_(settings, std::move(parts.chrome)) {}

}  // namespace kv
