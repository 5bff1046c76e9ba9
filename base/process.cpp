#include "base/process.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/process_sys.h"

namespace kv {

std::string quoteArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes are literal unless they precede a quote; then each one is
    // doubled and the quote itself escaped.
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  // The closing quote follows: backslashes before it must be doubled too.
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

std::string buildCommandLine(std::string_view exe, const std::vector<std::string>& args) {
  // The program name is parsed by its own rule: everything up to the next
  // quote, no escapes. Paths cannot hold quotes, so plain quoting is exact.
  std::string line = "\"";
  line += exe;
  line += '"';
  for (const auto& a : args) {
    line += ' ';
    line += quoteArg(a);
  }
  return line;
}

result<runOutput> process::readAllOutput(std::chrono::milliseconds timeout) {
  using namespace std::chrono;
  if (!s_) return fail("no process");
  runOutput o;
  const auto deadline = steady_clock::now() + timeout;
  std::optional<int> code;
  if (drainOutput(o, deadline))
    code = wait(ceil<milliseconds>(std::max<steady_clock::duration>(deadline - steady_clock::now(), {})));
  if (!code) {
    o.timedOut = true;
    kill();
    // Killing closes the pipes; a program that escaped the kill may still
    // hold them, so the tail gets only a short grace.
    drainOutput(o, steady_clock::now() + seconds(1));
    closeOutput();
    code = wait(seconds(5));
  }
  o.exitCode = code.value_or(-1);
  return o;
}

result<runOutput> runProcess(const processSpec& spec, std::chrono::milliseconds timeout) {
  auto p = startProcess(spec);
  if (!p) return fail(p.error());
  return p->readAllOutput(timeout);
}

namespace {

std::vector<std::string> splitList(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    auto at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

}  // namespace

std::string lookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  const std::vector<std::string> exts = splitList(executableEndings(), pathListSeparator());
  for (const auto& dir : splitList(path, pathListSeparator())) {
    if (dir.empty()) continue;
    for (const auto& ext : exts) {
      auto p = std::filesystem::path(dir) / (std::string(name) + ext);
      std::error_code ec;
      if (std::filesystem::is_regular_file(p, ec)) return p.string();
    }
  }
  return {};
}

}  // namespace kv
