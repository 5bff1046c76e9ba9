// No WebView2 runtime is ever installed here.
#include "panel/webviewruntime.h"

namespace kv {
namespace {

class noWebViewFacts final : public webViewFacts {
 public:
  std::optional<std::string> installFolder(webViewScope) override { return std::nullopt; }
  std::optional<std::string> installedVersion(webViewScope) override { return std::nullopt; }
  std::vector<std::string> folders(const std::string&) override { return {}; }
  bool isFile(const std::string&) override { return false; }
};

}  // namespace

std::unique_ptr<webViewFacts> systemWebViewFacts() { return std::make_unique<noWebViewFacts>(); }

}  // namespace kv
