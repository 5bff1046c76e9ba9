// The PC's small task manager for the Mac: the programs that start with
// Windows (Run keys and Startup folders, with their StartupApproved
// switches) and the Windows services. The rules are portable and work over
// startupSystem and serviceSystem, which the platform files fill.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/registry.h"

namespace kv {

struct startupEntry {
  std::string Name;
  std::string Command;
  std::string Source;  // "user", "machine", "folder" or "folder-all"
  bool Enabled = true;
  std::string Exe;
  bool CanEdit = false;
  bool operator==(const startupEntry&) const = default;
};
void to_json(json& j, const startupEntry& e);
void from_json(const json& j, startupEntry& e);

struct serviceEntry {
  std::string Name;
  std::string Display;
  std::string State;  // "running", "stopped", "starting", "stopping" or "paused"
  uint32_t PID = 0;
  bool operator==(const serviceEntry&) const = default;
};
void to_json(json& j, const serviceEntry& e);
void from_json(const json& j, serviceEntry& e);

enum class regRoot { currentUser, localMachine };

// What the startup listing reads and writes.
class startupSystem {
 public:
  virtual ~startupSystem() = default;
  struct runValue {
    std::string name;
    std::optional<std::string> text;  // empty when the value is not a string
  };
  // The Run key's values in the registry's order; nothing when there is no
  // such key, the step that failed when it does not open.
  virtual result<std::optional<std::vector<runValue>>> runValues(regRoot root) = 0;
  // A binary value's bytes; nothing when the key or the value is missing.
  virtual result<std::optional<std::string>> binaryValue(regRoot root, const std::string& keyPath,
                                                         const std::string& name) = 0;
  // Creates or opens the key under the current user and writes the value.
  virtual result<void> writeBinary(const std::string& keyPath, const std::string& name, const std::string& bytes) = 0;
  // The Startup folder's path; the user's, or the all-users one.
  virtual std::string folderPath(bool allUsers) = 0;
  // File names of the folder's entries that are not folders, in file-name
  // order; nothing when there is no such folder, the step that failed when
  // it cannot be read.
  virtual result<std::optional<std::vector<std::string>>> folderFiles(bool allUsers) = 0;
  // The file description of a running process with this executable file
  // name (anyProcessPath, then exeDescription); "" when none.
  virtual std::string runningDescription(const std::string& exe) = 0;
  // The current time as a FILETIME count.
  virtual uint64_t fileTimeNow() = 0;
};

bool approvedState(startupSystem& sys, regRoot root, const std::string& keyPath, const std::string& name);

using envLookup = std::function<std::optional<std::string>(const std::string&)>;
// $NAME and ${NAME} replaced from the environment (%NAME% stays).
std::string expandDollarEnv(std::string_view s, const envLookup& env);
// The program path inside a command line.
std::string exeOfCommand(std::string_view command, const envLookup& env);
std::string exeOfCommand(std::string_view command);
// File name of a Windows or Unix path.
std::string baseName(std::string_view path);

std::string startupLabel(startupSystem& sys, const std::string& name, const std::string& exe);
std::vector<startupEntry> startupEntries(startupSystem& sys);
result<void> setStartup(startupSystem& sys, const std::string& name, const std::string& source, bool on);

// What the services listing needs: the enumeration call over a buffer.
struct serviceEnumStep {
  enum { ok, moreData, failed } status = failed;
  size_t needed = 0;  // bytes the call asked for on moreData
  Error err;          // on failed
};
// Calls fill(buffer) with 256 KiB first, and again from the start with a
// bigger buffer whenever the call reports more data.
result<void> enumerateGrowing(const std::function<serviceEnumStep(std::vector<unsigned char>&)>& fill,
                              size_t first = 262144);

// The text of a service's current state (the system's state numbers).
std::string serviceStateText(uint32_t state);
// By display name in lower case, stable.
void sortServices(std::vector<serviceEntry>& list);

class serviceSystem {
 public:
  virtual ~serviceSystem() = default;
  virtual result<std::vector<serviceEntry>> services() = 0;
  virtual result<void> openConsole() = 0;
};

// The system's own.
// runningDescription gives the file description of a running process by its
// executable file name (App windows and desktop: anyProcessPath and
// exeDescription); "" when none.
std::unique_ptr<startupSystem> systemStartup(std::function<std::string(const std::string&)> runningDescription);
std::unique_ptr<serviceSystem> systemServices();
result<std::vector<serviceEntry>> serviceEntries(serviceSystem& sys);
result<void> openServicesApp(serviceSystem& sys);

}  // namespace kv
