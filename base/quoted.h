// A text in double quotes with its escapes, as log lines show names.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace kv {

inline std::string logQuoted(std::string_view s) { return dumpJSON(std::string(s)); }

}  // namespace kv
