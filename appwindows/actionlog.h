// Window actions that the system refused, in the log: the rules act on the
// same windows again and again, and a window that refuses once refuses each
// time, so each cause (what was done, the step and the system's code) is
// logged once.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/windowqueries.h"

namespace kv {

void logActionFailure(std::string_view what, hwnd_t w, const result<void>& r);

}  // namespace kv
