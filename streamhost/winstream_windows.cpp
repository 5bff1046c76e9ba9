#include "streamhost/windowrules.h"
#include "streamhost/winstream.h"

namespace kv {

result<std::vector<std::string>> localWindowArgs(const windowEncoderSpec& e) {
  return windowEncoderArgs(e.kind, e.adapter, windowSource(e.window, e.rect, e.rate, e.region), e.budget, e.rate,
                           e.fullChroma, e.kbps, e.threads);
}

}  // namespace kv
