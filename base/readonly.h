// A file opened once for reading, without following a link in its last
// element, and read through that one handle: what is checked is what is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/error.h"

namespace kv {

class readOnlyFile {
 public:
  // Fails for a link, a folder or any other file that is not a regular one.
  static result<std::unique_ptr<readOnlyFile>> open(const std::filesystem::path& path);
  virtual ~readOnlyFile() = default;
  virtual uint64_t size() const = 0;
  // The last change as Unix seconds.
  virtual long long modified() const = 0;
  // Up to n bytes from offset; 0 at the end.
  virtual result<size_t> readAt(uint64_t offset, char* buf, size_t n) = 0;
};

}  // namespace kv
