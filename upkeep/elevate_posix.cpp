// No approval prompt and no administrator PowerShell here.
#include "upkeep/elevate.h"

namespace kv {
namespace {

class noShell final : public elevatedShell {
 public:
  bool available() override { return false; }
  result<std::unique_ptr<elevatedRun>> start(const std::string&, const std::vector<std::string>&) override {
    return fail(notOnThisSystemText);
  }
};

}  // namespace

std::shared_ptr<elevatedShell> systemElevatedShell() { return std::make_shared<noShell>(); }

}  // namespace kv
