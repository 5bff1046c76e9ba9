// What receiving and showing files needs of the system, one call each:
// files created only when absent, renames that never replace, the mark that
// a file came from another computer, and the file manager.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/pathtext.h"

namespace kv {

// A file open for writing; closed (and left as it is) by the destructor.
class outFile {
 public:
  virtual ~outFile() = default;
  virtual result<void> write(std::string_view bytes) = 0;
  // Flushes and closes; the first error of a write or the close.
  virtual result<void> close() = 0;
};

// A file open for reading; closed by the destructor.
class inFile {
 public:
  virtual ~inFile() = default;
  // Up to n bytes; 0 at the end.
  virtual result<size_t> read(char* buf, size_t n) = 0;
  virtual bool dir() const = 0;
  virtual uint64_t size() const = 0;
};

// Opens a file or folder for reading; with noLink a link at the path itself
// is not followed but fails to open. *infoOK is false when the opened item's
// information can't be read.
result<std::unique_ptr<inFile>> openRead(const std::filesystem::path& p, bool noLink, bool* infoOK);

// A symbolic link, junction or other reparse point; false when unreadable.
bool isLink(const std::filesystem::path& p);

// Creates the file, failing when anything is already there; *existed is set
// when that is why it failed.
result<std::unique_ptr<outFile>> createNewFile(const std::filesystem::path& p, bool* existed = nullptr);
// Creates or empties the file.
result<std::unique_ptr<outFile>> createOrTruncate(const std::filesystem::path& p);

// Renames from to to unless to exists; *existed is set when that is why it
// failed.
result<void> renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                             bool* existed = nullptr);

// Renames from to to, replacing what is there (a running program's file
// can't be replaced on Windows: then an error).
result<void> renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The path as the system's file calls take it when it is long (on Windows
// the \\?\ form of a long absolute path; elsewhere unchanged).
std::filesystem::path fsLong(const std::filesystem::path& p);

// Marks a received file as coming from another computer (on Windows the
// Zone.Identifier stream with ZoneId=3, which Windows checks before running
// or opening it); failures are only logged.
void markFromOtherComputer(const std::filesystem::path& p);

// Shows a folder, or a file selected in its folder, in the file manager
// through the system's shell calls.
result<void> showInFileManager(const std::filesystem::path& folder, const std::filesystem::path* select);

}  // namespace kv
