#include "upkeep/elevate.h"

#include <system_error>

#include "base/crypto.h"
#include "base/files.h"
#include "base/pathtext.h"
#include "base/powershell.h"
#include "base/scope.h"
#include "base/text.h"
#include "base/trim.h"

namespace kv {
namespace {

// Removes a file (or a link in its place); a missing one is no error.
result<void> removeIfThere(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
  if (ec) return fail("Couldn’t remove " + pathUtf8(p) + ": " + ec.message());
  return {};
}

bool present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

bool isProgressLine(std::string_view line) { return line.size() > 9 && line[2] == ':'; }

std::string_view dropBom(std::string_view s) {
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  return s;
}

}  // namespace

std::string elevationFrame(std::string_view body, const elevateFiles& files) {
  const std::string progress = psQuote(pathUtf8(files.progress()));
  const std::string res = psQuote(pathUtf8(files.result()));
  std::string s;
  auto line = [&s](std::string_view l) {
    s += l;
    s += "\r\n";
  };
  // Every file the elevated script writes lies in the user's settings
  // folder, which the user's own programs can change: it never writes
  // through a link put in place of the file or its folder, and the result
  // file is made afresh.
  line(
      "function KvSafe($p) { foreach ($x in @((Split-Path -LiteralPath $p), $p)) { $i = Get-Item -LiteralPath $x "
      "-Force -ErrorAction SilentlyContinue; if ($i -and ($i.Attributes -band [IO.FileAttributes]::ReparsePoint)) { "
      "throw ('Refusing to write through a link: ' + $x) } } }");
  line(
      "function KvFresh($p, $t) { KvSafe $p; if (Test-Path -LiteralPath $p -PathType Container) { throw ('A folder "
      "is in the way: ' + $p) }; [IO.File]::Delete($p); Set-Content -LiteralPath $p -Value $t -Encoding UTF8 }");
  line("KvSafe " + progress + "; if (Test-Path -LiteralPath " + progress +
       " -PathType Container) { throw ('A folder is in the way: ' + " + progress + ") }; [IO.File]::Delete(" +
       progress + "); Set-Content -LiteralPath " + progress + " -Value '1'");
  line("function Step($t) { KvSafe " + progress + "; Add-Content -LiteralPath " + progress +
       " -Value ((Get-Date -Format HH:mm:ss) + ' ' + $t) -Encoding UTF8 }");
  line("$ErrorActionPreference='Stop'");
  line("try {");
  line(body);
  line("KvFresh " + res + " 'OK'");
  line("} catch {");
  line("KvFresh " + res + " ('HATA: ' + $_.Exception.Message)");
  line("}");
  return s;
}

std::string joinBodies(const std::vector<std::string>& bodies) {
  std::string s;
  for (const auto& b : bodies) s += "& {\r\n" + b + "\r\n}\r\n";
  return s;
}

std::string elevatedScriptCommand(const std::filesystem::path& script, const std::string& sha256Hex) {
  return "$ErrorActionPreference='Stop'; $b = [IO.File]::ReadAllBytes(" + psQuote(pathUtf8(script)) +
         "); $h = -join ([Security.Cryptography.SHA256]::Create().ComputeHash($b) | ForEach-Object { "
         "$_.ToString('x2') }); if ($h -ne " +
         psQuote(sha256Hex) +
         ") { exit 1 }; & ([ScriptBlock]::Create([Text.Encoding]::UTF8.GetString($b, 3, $b.Length - 3)))";
}

std::string psEncodedCommand(std::string_view command) {
  std::u16string w = widen16(command);
  std::string bytes;
  bytes.reserve(w.size() * 2);
  for (char16_t c : w) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return base64Encode(bytes);
}

std::string elevationCommand(const std::string& powershell, const std::filesystem::path& script,
                             const std::string& sha256Hex) {
  // Non-interactive: a step that would ask something (a folder that still
  // has children) fails instead of waiting hidden for an answer.
  std::string inner = "-NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand " +
                      psEncodedCommand(elevatedScriptCommand(script, sha256Hex));
  return "Start-Process -FilePath " + psQuote(powershell) + " -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList " +
         psQuote(inner);
}

result<void> readElevationResult(const std::optional<std::string>& content) {
  if (!content) return fail(noResultText);
  std::string_view t = trimSpace(dropBom(*content));
  if (t == "OK") return {};
  return fail(std::string(t));
}

int progressLineCount(std::string_view text) {
  int n = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (isProgressLine(trimSpace(line))) ++n;
  }
  return n;
}

std::vector<std::string> progressSteps(std::string_view text) {
  std::vector<std::string> steps;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (isProgressLine(line)) steps.emplace_back(line.substr(9));
  }
  return steps;
}

std::string lastProgressStep(std::string_view text) {
  text = trimSpace(dropBom(text));
  auto nl = text.rfind('\n');
  std::string_view last = trimSpace(nl == std::string_view::npos ? text : text.substr(nl + 1));
  if (!isProgressLine(last)) return "";
  return std::string(last.substr(9));
}

// ---- The runner.

elevator::elevator(elevateFiles files, std::shared_ptr<elevatedShell> shell, Clock& clock)
    : files_(std::move(files)), shell_(std::move(shell)), clock_(clock) {}

void elevator::removeLeftoverScript() { (void)removeIfThere(files_.script()); }

result<void> elevator::runElevated(const std::string& body) { return runElevatedThen(body, nullptr); }

result<void> elevator::runElevatedThen(const std::string& body, afterRun after) {
  {
    std::lock_guard lk(batchMu_);
    if (batchOpen_ && batchOwner_ == std::this_thread::get_id()) {
      batch_.bodies.push_back(body);
      if (after) batch_.afters.push_back(std::move(after));
      return {};
    }
  }
  if (auto r = runElevatedNow(body); !r) return r;
  return after ? after() : result<void>{};
}

result<void> elevator::runBatch(elevationBatch batch) {
  if (batch.bodies.empty()) return {};
  if (auto r = runElevatedNow(joinBodies(batch.bodies)); !r) return r;
  result<void> first;
  for (auto& a : batch.afters)
    if (auto r = a(); !r && first) first = r;
  return first;
}

result<void> elevator::openBatch() {
  {
    std::lock_guard lk(batchMu_);
    if (batchOpen_ && batchOwner_ == std::this_thread::get_id()) return fail("a set-up batch is open already");
  }
  ownerMu_.lock();  // another task's batch ends first
  std::lock_guard lk(batchMu_);
  batchOpen_ = true;
  batchOwner_ = std::this_thread::get_id();
  batch_ = {};
  return {};
}

elevationBatch elevator::closeBatch() {
  elevationBatch out;
  {
    std::lock_guard lk(batchMu_);
    if (!batchOpen_ || batchOwner_ != std::this_thread::get_id()) return out;
    out = std::move(batch_);
    batch_ = {};
    batchOpen_ = false;
    batchOwner_ = {};
  }
  ownerMu_.unlock();
  return out;
}

result<void> elevator::elevatedTogether(const std::function<void()>& op) {
  if (auto r = openBatch(); !r) return r;
  op();
  return runBatch(closeBatch());
}

result<void> elevator::runElevatedNow(const std::string& body) {
  if (!shell_->available()) return fail(notOnThisSystemText);
  std::lock_guard oneRun(runMu_);
  // An old result or progress file that stays would be read as this run's.
  if (auto r = removeIfThere(files_.result()); !r) return r;
  if (auto r = removeIfThere(files_.progress()); !r) return r;
  if (auto r = removeIfThere(files_.script()); !r) return r;

  std::string bytes = "\xEF\xBB\xBF" + elevationFrame(body, files_);
  if (auto w = writeFilePrivate(files_.script(), bytes); !w) return w;
  // The script holds secrets only for this run, and a late approval must
  // find nothing to run.
  scopeExit dropScript([this] { (void)removeIfThere(files_.script()); });

  const std::string ps = powershellExe();
  const steadyTime deadline = clock_.now() + approvalLimit;
  auto run = shell_->start(ps, {"-NoProfile", "-Command", elevationCommand(ps, files_.script(), sha256Hex(bytes))});
  if (!run) return fail(std::string(shellDidNotStartText) + ": " + run.error().msg);
  bool approved = false;
  steadyTime runDeadline{};
  std::optional<int> code;
  while (!(code = (*run)->wait(std::chrono::milliseconds(200)))) {
    if (!approved && (approved = present(files_.progress()))) runDeadline = clock_.now() + runLimit;
    if (!approved && clock_.now() >= deadline) {
      (*run)->kill();
      (void)removeIfThere(files_.script());
      return fail(notGrantedText);
    }
    if (approved && clock_.now() >= runDeadline) {
      (*run)->kill();
      (void)removeIfThere(files_.script());
      return fail(runTooLongText);
    }
  }
  if (*code != 0) return fail(notGrantedText);
  auto content = readFile(files_.result(), 1 << 20);
  return readElevationResult(content ? std::optional<std::string>(*content) : std::nullopt);
}

}  // namespace kv
