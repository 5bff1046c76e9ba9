#include "bridge/cliptext.h"

#include <algorithm>

#include "base/text.h"
#include "base/trim.h"

namespace kv {

std::string clipFromUnicode(std::u16string_view units) {
  std::string text = narrow(units);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::u16string clipToUnicode(std::string_view text) {
  std::string crlf;
  crlf.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\0') continue;
    if (c == '\r') {
      // CR LF stays one line end, even with NULs between the two.
      size_t j = i + 1;
      while (j < text.size() && text[j] == '\0') j++;
      if (j < text.size() && text[j] == '\n') continue;
    }
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return widen16(crlf);
}

json toJSON(const clipEntry& e) { return json{{"id", e.ID}, {"text", e.Text}, {"at", e.At}, {"from", e.From}}; }

json toJSON(const std::vector<clipEntry>& list) {
  json a = json::array();
  for (const auto& e : list) a.push_back(toJSON(e));
  return a;
}

void clipHistoryStore::noteClip(const std::string& text, const std::string& from, long long now) {
  if (trimSpace(text).empty()) return;
  std::lock_guard lk(mu_);
  if (auto it = std::find_if(list_.begin(), list_.end(), [&](const clipEntry& e) { return e.Text == text; });
      it != list_.end())
    list_.erase(it);
  list_.insert(list_.begin(), clipEntry{++lastID_, text, now, from});
  if (list_.size() > keep) list_.resize(keep);
}

std::vector<clipEntry> clipHistoryStore::clipHistory() const {
  std::lock_guard lk(mu_);
  std::vector<clipEntry> out = list_;
  for (auto& e : out)
    if (e.Text.size() > shownBytes) e.Text.resize(shownBytes);
  return out;
}

std::optional<std::string> clipHistoryStore::clipText(long long id) const {
  std::lock_guard lk(mu_);
  for (const auto& e : list_)
    if (e.ID == id) return e.Text;
  return std::nullopt;
}

}  // namespace kv
