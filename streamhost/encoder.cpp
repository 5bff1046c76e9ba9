#include "streamhost/encoder.h"

#include <chrono>
#include <cstring>

#include "streamhost/priority.h"

namespace kv {

result<std::unique_ptr<encoderProcess>> encoderProcess::start(const std::string& ffmpeg,
                                                              const std::vector<std::string>& args, size_t errKeep) {
  processSpec spec;
  spec.exe = ffmpeg;
  spec.args = args;
  spec.hidden = true;
  spec.captureOutput = true;
  auto p = startProcess(spec);
  if (!p) return fail(p.error());
  return std::unique_ptr<encoderProcess>(new encoderProcess(std::move(*p), errKeep));
}

encoderProcess::~encoderProcess() { stop(); }

result<size_t> encoderProcess::read(void* buf, size_t n) {
  if (n == 0) return size_t(0);
  if (off_ == pending_.size()) {
    pending_.clear();
    off_ = 0;
    // No deadline of its own: a stalled encoder is the caller's to stop.
    auto never = std::chrono::steady_clock::now() + std::chrono::hours(24 * 365);
    bool got = p_.readStdoutSome(pending_, std::max<size_t>(n, 65536), never, &errRead_, errKeep_);
    // At the end of the picture stream the error output is read to its end
    // too: what ffmpeg says as it gives up comes last.
    if (!got && pending_.empty())
      (void)p_.drainErrorOutput(&errRead_, errKeep_, std::chrono::steady_clock::now() + std::chrono::seconds(2));
    {
      std::lock_guard lk(errMu_);
      err_ = errRead_;
    }
    if (!got && pending_.empty()) return fail("EOF");
  }
  size_t take = std::min(n, pending_.size() - off_);
  std::memcpy(buf, pending_.data() + off_, take);
  off_ += take;
  return take;
}

std::string encoderProcess::errorHead() const {
  std::lock_guard lk(errMu_);
  return err_;
}

void encoderProcess::stop() {
  std::call_once(stopped_, [this] {
    p_.kill();
    (void)p_.wait(std::chrono::seconds(10));
  });
}

namespace {

class processStarter final : public encoderLauncher {
 public:
  result<std::shared_ptr<launchedEncoder>> start(const std::string& ffmpeg,
                                                 const std::vector<std::string>& args) override {
    auto p = encoderProcess::start(ffmpeg, args);
    if (!p) return fail(p.error());
    boostPID((*p)->pid());
    return std::shared_ptr<launchedEncoder>(std::move(*p));
  }
};

}  // namespace

std::shared_ptr<encoderLauncher> processLauncher() {
  return std::make_shared<processStarter>();
}

result<std::shared_ptr<launchedEncoder>> encoderLauncherNotBuilt::start(const std::string&,
                                                                        const std::vector<std::string>&) {
  return fail("encoders are not available on this system");
}

}  // namespace kv
