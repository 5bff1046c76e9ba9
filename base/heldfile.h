// A file held open so that no one can change, rename or delete it while
// it is held (Windows: no write or delete sharing), read through the
// handle rather than by its name again.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"

namespace kv {

class heldFile {
 public:
  virtual ~heldFile() = default;
  // The SHA-256 of what the handle reads, from the start, as lower-case hex.
  virtual result<std::string> sha256() = 0;
};

// Opens the file for reading with read sharing only; a link in its place
// is not followed where the system can tell.
result<std::unique_ptr<heldFile>> holdFile(const std::filesystem::path& p);

}  // namespace kv
