#include "tests/support/fake_elevated.h"

#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/powershell.h"
#include "base/text.h"
#include "base/trim.h"
#include "tests/support/psscan.h"

namespace kv::test {

class fakeRun final : public elevatedRun {
 public:
  fakeRun(fakeElevatedShell& shell, std::optional<int> code) : shell_(shell), code_(code) {}
  std::optional<int> wait(std::chrono::milliseconds timeout) override {
    if (code_) return code_;
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(2)));
    return std::nullopt;
  }
  void kill() override {
    ++shell_.killed_;
    code_ = 1;
  }

 private:
  fakeElevatedShell& shell_;
  std::optional<int> code_;
};

namespace {

// The first single-quoted literal at or after pos.
std::string literalAfter(const std::string& text, const std::string& marker) {
  auto at = text.find(marker);
  if (at == std::string::npos) return "";
  auto lits = psLiterals(std::string_view(text).substr(at + marker.size()));
  return lits.empty() ? "" : lits.front().value;
}

}  // namespace

result<std::unique_ptr<elevatedRun>> fakeElevatedShell::start(const std::string& exe,
                                                              const std::vector<std::string>& args) {
  ++prompts_;
  {
    std::lock_guard lk(mu_);
    if (exe != powershellExe()) err_ = "outer PowerShell not by full path: " + exe;
    if (args.size() != 3 || args[0] != "-NoProfile" || args[1] != "-Command") err_ = "unexpected arguments";
    if (!args.empty()) commands_.push_back(args.back());
  }
  switch (mode) {
    case answer::refuse:
      return std::make_unique<fakeRun>(*this, 1);
    case answer::never:
      return std::make_unique<fakeRun>(*this, std::nullopt);
    default:
      break;
  }
  if (++active_ > 1) ++overlapped_;
  play(args.empty() ? std::string() : args.back());
  if (mode == answer::hangs) {
    --active_;
    return std::make_unique<fakeRun>(*this, std::nullopt);
  }
  std::this_thread::sleep_for(runTime);
  --active_;
  return std::make_unique<fakeRun>(*this, 0);
}

void fakeElevatedShell::play(const std::string& command) {
  auto setErr = [this](std::string e) {
    std::lock_guard lk(mu_);
    err_ = std::move(e);
  };
  // The elevated PowerShell's own command, as -EncodedCommand carries it.
  const std::string enc = "-EncodedCommand ";
  auto at = command.find(enc);
  if (at == std::string::npos) return setErr("no encoded command");
  auto end = command.find('\'', at);
  auto raw = base64Decode(command.substr(at + enc.size(), end - at - enc.size()));
  if (!raw) return setErr("encoded command is not Base64");
  std::u16string w;
  for (std::size_t i = 0; i + 1 < raw->size(); i += 2)
    w += static_cast<char16_t>(static_cast<unsigned char>((*raw)[i]) | static_cast<unsigned char>((*raw)[i + 1]) << 8);
  std::string inner = narrow(w);
  std::filesystem::path script = std::filesystem::u8path(literalAfter(inner, "ReadAllBytes("));
  std::string hash = literalAfter(inner, "$h -ne ");
  // Read once; a script that is gone (a late approval) runs nothing.
  auto bytes = readFile(script, 1 << 22);
  if (!bytes) return;
  if (sha256Hex(*bytes) != hash) return setErr("script bytes do not match the pinned hash");
  if (!bytes->starts_with("\xEF\xBB\xBF")) return setErr("script has no byte-order mark");
  std::string text = bytes->substr(3);
  {
    std::lock_guard lk(mu_);
    scripts_.push_back(text);
  }
  auto dir = script.parent_path();
  auto progress = dir / "setup-started.txt";
  auto res = dir / "setup-result.txt";
  (void)writeFilePrivate(progress, "1\r\n");
  int step = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("Step '")) continue;
    ++step;
    if (mode == answer::failAtStep && step == failStep) {
      if (duringRun) duringRun();
      (void)writeFilePrivate(res, "\xEF\xBB\xBFHATA: " + failText + "\r\n");
      return;
    }
    auto lits = psLiterals(line);
    std::string t = lits.empty() ? "" : lits.front().value;
    (void)appendFilePrivate(progress, "12:00:0" + std::to_string(step % 10) + " " + t + "\r\n");
  }
  if (duringRun) duringRun();
  if (mode == answer::noResult || mode == answer::hangs) return;
  (void)writeFilePrivate(res, "\xEF\xBB\xBFOK\r\n");
}

std::vector<std::string> fakeElevatedShell::scripts() {
  std::lock_guard lk(mu_);
  return scripts_;
}

std::vector<std::string> fakeElevatedShell::commands() {
  std::lock_guard lk(mu_);
  return commands_;
}

std::string fakeElevatedShell::lastError() {
  std::lock_guard lk(mu_);
  return err_;
}

}  // namespace kv::test
