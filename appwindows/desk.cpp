#include "appwindows/desk.h"

namespace kv {

appWindowsDesk::appWindowsDesk(const std::filesystem::path& settings, deskNeighbours n)
    : facts_(systemWindowFacts()),
      actions_(n.wrapActions ? n.wrapActions(systemWindowActions()) : systemWindowActions()),
      opaque_([path = std::move(n.ffmpegPath)](hwnd_t w) { return measureOpaque(path ? path() : std::string(), w); }),
      scanner_(*facts_, &opaque_, std::move(n.scan)),
      topmost_(settings / "topmost", scanner_, *actions_),
      chrome_(settings, makeChromeSystem()) {}

}  // namespace kv
