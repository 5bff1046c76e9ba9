// The outer PowerShell as a hidden child process of ours.
#include "base/process.h"
#include "upkeep/elevate.h"

namespace kv {
namespace {

class childRun final : public elevatedRun {
 public:
  explicit childRun(process p) : p_(std::move(p)) {}
  std::optional<int> wait(std::chrono::milliseconds timeout) override { return p_.wait(timeout); }
  void kill() override { p_.kill(); }

 private:
  process p_;
};

class childShell final : public elevatedShell {
 public:
  result<std::unique_ptr<elevatedRun>> start(const std::string& exe, const std::vector<std::string>& args) override {
    processSpec spec;
    spec.exe = exe;
    spec.args = args;
    spec.hidden = true;
    spec.captureOutput = false;
    auto p = startProcess(spec);
    if (!p) return std::unexpected(p.error());
    return std::make_unique<childRun>(std::move(*p));
  }
};

}  // namespace

std::shared_ptr<elevatedShell> systemElevatedShell() { return std::make_shared<childShell>(); }

}  // namespace kv
