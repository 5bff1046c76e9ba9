// The error tap: every log line of the agent passes through it, and lines
// that read like errors are kept, merged by their wording with the numbers
// taken out, for the support heartbeat. The crash note files the previous
// run's crash from the end of the old log.
#pragma once

#include <cstddef>
#include <filesystem>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kv {

struct reportedError {
  std::string kind;     // "error" for a logged line, "crash" for the crash note
  std::string message;  // at most 600 bytes, the latest wording under its key
  long long count = 0;
  bool operator==(const reportedError&) const = default;
};
void to_json(json& j, const reportedError& r);

class errorTap {
 public:
  static constexpr std::size_t maxPending = 60;
  static constexpr std::size_t maxMessage = 600;
  static constexpr std::size_t maxPartial = 8192;

  // The logger's second output: takes any bytes, never fails.
  void write(std::string_view bytes);
  // Files one report with a count of 1.
  void add(std::string_view kind, std::string_view text);
  // Removes and returns up to n reports, oldest first.
  std::vector<reportedError> take(std::size_t n);
  // Files reports again (after a failed delivery), in list order.
  void putBack(const std::vector<reportedError>& reports);
  std::size_t pendingCount();

 private:
  void noteLocked(std::string_view line);
  void addLocked(std::string_view kind, std::string_view text, long long count);

  std::mutex mu_;
  std::string partial_;
  std::map<std::string, reportedError> pending_;
  std::deque<std::string> order_;
};

// The one process-wide tap; only the agent feeds it.
extern errorTap errTap;

// Matchers of the tap, exposed for tests.
// The line without a leading "YYYY/MM/DD HH:MM:SS(.frac) " stamp.
std::string_view stripTimePrefix(std::string_view line);
// Whether one of the error words stands in the text as a whole word, any case.
bool hasErrorWord(std::string_view text);
// The merge key of a report: kind, "|", the lower-cased text with numbers as "#".
std::string reportKey(std::string_view kind, std::string_view text);

// The crash text at the end of a log (after its last start line), or "".
std::string lastCrash(std::string_view logText);
// Files the previous run's crash from the log at path as a "crash" report.
void noteLastCrash(const std::filesystem::path& logPath, errorTap& tap = errTap);

}  // namespace kv
