#include "streamhost/windowencoder.h"

#include "base/log.h"
#include "base/trim.h"

namespace kv {

windowEncoder::windowEncoder(std::shared_ptr<launchedEncoder> proc, uint64_t window)
    : proc_(std::move(proc)), video_(std::make_unique<peekReader>(*proc_)), window_(window) {}

windowEncoder::~windowEncoder() { stop(); }

void windowEncoder::stop() {
  std::call_once(stopped_, [this] {
    proc_->stop();
    std::string text = encoderErrorText(proc_->errorHead());
    if (!text.empty())
      logf("stream: window %llx %s (adapter %d) ffmpeg: %s", static_cast<unsigned long long>(window_), kind.c_str(),
           desktop ? -1 : choice.Adapter, text.c_str());
  });
}

std::string encoderErrorText(std::string_view head) {
  std::string_view t = trimSpace(head.substr(0, 1000));
  std::string out;
  for (size_t i = 0; i < t.size(); i++) {
    if (t[i] == '\r' || t[i] == '\n') {
      // A CR LF pair is one break.
      if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') i++;
      out += " | ";
    } else {
      out += t[i];
    }
  }
  return out;
}

}  // namespace kv
