// What the platform halves of the file helpers share.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace kv {

// True when the test seam stops the write of target after this step.
bool writeStopsAfter(const std::filesystem::path& target, writeStep step);

// Logs why target was not saved and returns the text the user is shown.
Error saveFailed(const std::filesystem::path& target, std::string_view detail, bool diskFull);

}  // namespace kv
