// A failure that repeats on every call (a check run per request, a value
// read per poll) leaves one line in the log, not one per call.
#pragma once

#include <string_view>

#include "base/error.h"

namespace kv {

// Logs "what: <e>" the first time this very line comes; later copies are
// dropped. A few hundred distinct lines are remembered, then the memory
// starts over.
void logOnce(std::string_view what, const Error& e);

}  // namespace kv
