// Clipboard text: the line-end and NUL rules between the PC's clipboard
// (UTF-16, CR LF) and the text both computers exchange (UTF-8, LF), and the
// short history of texts that passed.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/threadsafety.h"

namespace kv {

// The longest clipboard text read (in UTF-16 units) and sent (in bytes).
inline constexpr size_t clipReadUnits = 1 << 20;
inline constexpr size_t clipSendBytes = 1 << 20;

// The clipboard's text as we keep it: UTF-8, every CR LF made LF.
std::string clipFromUnicode(std::u16string_view units);
// A text as the clipboard takes it: NULs removed, every line end CR LF (a
// lone CR stays), UTF-16 without the terminating NUL.
std::u16string clipToUnicode(std::string_view text);

// One history entry as the control panel shows it.
struct clipEntry {
  long long ID = 0;
  std::string Text;
  long long At = 0;  // Unix seconds
  std::string From;  // "here" or "peer"
};
json toJSON(const clipEntry& e);
json toJSON(const std::vector<clipEntry>& list);

// The texts that passed, newest first, at most 15, none blank, none twice.
// In memory only; ids count from 1 for the life of the object.
class clipHistoryStore {
 public:
  static constexpr size_t keep = 15;
  static constexpr size_t shownBytes = 4000;

  void noteClip(const std::string& text, const std::string& from, long long now);
  // A copy with every text cut to its first 4000 bytes.
  std::vector<clipEntry> clipHistory() const;
  // The whole text of entry id.
  std::optional<std::string> clipText(long long id) const;

 private:
  mutable std::mutex mu_;
  std::vector<clipEntry> list_ KV_GUARDED_BY(mu_);
  long long lastID_ KV_GUARDED_BY(mu_) = 0;
};

}  // namespace kv
