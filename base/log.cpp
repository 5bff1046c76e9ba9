#include "base/log.h"

#include <cstdarg>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/log_sys.h"

namespace kv {
namespace {

struct logState {
  std::mutex mu;
  std::FILE* file = nullptr;
  std::vector<logTap> taps;
  bool toStderr = true;
};

logState& state() {
  static logState* s = new logState;  // never destroyed: logging works until the very end
  return *s;
}

std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string(fmt);
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

}  // namespace

std::string logStamp(long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm = localTime(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

result<void> logOpenFile(const std::filesystem::path& path) {
  std::FILE* f = openForAppend(path);
  if (!f) return fail("open log " + path.string());
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.file) std::fclose(s.file);
  s.file = f;
  s.toStderr = false;
  return {};
}

void logCloseFile() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
}

std::FILE* logFileHandle() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.file;
}

void logAddTap(logTap tap) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.taps.push_back(std::move(tap));
}

void logClearTaps() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.taps.clear();
}

void logToStderr(bool on) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.toStderr = on;
}

void logLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::string out = logStamp(static_cast<long long>(std::time(nullptr)));
  out.append(line);
  out.push_back('\n');
  std::vector<logTap> taps;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    if (s.file) {
      std::fwrite(out.data(), 1, out.size(), s.file);
      std::fflush(s.file);
    }
    if (s.toStderr || !s.file) std::fwrite(out.data(), 1, out.size(), stderr);
    taps = s.taps;
  }
  // Taps run outside the lock: a tap may log or take its own locks.
  for (auto& tap : taps) tap(line);
}

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = vformat(fmt, ap);
  va_end(ap);
  logLine(line);
}

std::string sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

}  // namespace kv
