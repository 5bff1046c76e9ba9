// Reading the Mac's replies, for the files of the remote routes only.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace kv {

inline constexpr const char* spotlightOnMac = "Spotlight shortcuts are available on macOS";

// The value of key when the reply is an object and the value a text; a
// missing key reads as empty, anything else as nothing.
inline std::optional<std::string> textField(const std::string& reply, const char* key) {
  auto j = parseJSON(reply);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find(key);
  if (it == j->end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A text field of a reply that need not parse: empty then.
inline std::string looseField(const std::string& reply, const char* key) { return textField(reply, key).value_or(""); }

}  // namespace kv
