// The current user's part of the registry: strings, DWORDs and binary values
// read and written, values and keys deleted. On Windows it is HKCU itself;
// on Linux a JSON file in the settings folder stands in, so the agent's
// autostart switch and uninstall run the same code there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace kv {

// The keys of programs that start with the user's sign-in, and the switches
// Task Manager keeps beside them.
inline constexpr const char* runKeyPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* approvedRunPath =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline constexpr const char* approvedFolderPath =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\StartupFolder";

// A StartupApproved value: an even first byte (or no value at all) means
// enabled.
bool approvedEnabled(const std::optional<std::string>& value);
// The 12 bytes written: state 2 and zeros, or state 3 and the time.
std::string approvedBytes(bool on, uint64_t fileTime);

class registry {
 public:
  virtual ~registry() = default;
  // The value, or nothing when the key or value is missing or of another type.
  virtual std::optional<std::string> readString(const std::string& key, const std::string& name) = 0;
  virtual std::optional<uint32_t> readDword(const std::string& key, const std::string& name) = 0;
  virtual std::optional<std::string> readBinary(const std::string& key, const std::string& name) = 0;
  virtual bool keyExists(const std::string& key) = 0;
  // Create the key when missing, then write the value.
  virtual result<void> writeString(const std::string& key, const std::string& name, const std::string& value) = 0;
  virtual result<void> writeDword(const std::string& key, const std::string& name, uint32_t value) = 0;
  virtual result<void> writeBinary(const std::string& key, const std::string& name, const std::string& bytes) = 0;
  // A value or key that is already missing is success; a key goes with
  // everything below it.
  virtual result<void> deleteValue(const std::string& key, const std::string& name) = 0;
  virtual result<void> deleteKey(const std::string& key) = 0;
};

// The current user's registry (HKCU on Windows, "registry.json" in the
// settings folder on Linux).
std::shared_ptr<registry> userRegistry();

// The JSON file form: keys and value names are matched without regard to
// ASCII case, as Windows does. Each change rewrites the file atomically.
class jsonRegistry final : public registry {
 public:
  explicit jsonRegistry(std::filesystem::path file) : file_(std::move(file)) {}
  std::optional<std::string> readString(const std::string& key, const std::string& name) override;
  std::optional<uint32_t> readDword(const std::string& key, const std::string& name) override;
  std::optional<std::string> readBinary(const std::string& key, const std::string& name) override;
  bool keyExists(const std::string& key) override;
  result<void> writeString(const std::string& key, const std::string& name, const std::string& value) override;
  result<void> writeDword(const std::string& key, const std::string& name, uint32_t value) override;
  result<void> writeBinary(const std::string& key, const std::string& name, const std::string& bytes) override;
  result<void> deleteValue(const std::string& key, const std::string& name) override;
  result<void> deleteKey(const std::string& key) override;

 private:
  struct stored {
    std::string type, data;
  };
  std::optional<stored> read(const std::string& key, const std::string& name);
  result<void> write(const std::string& key, const std::string& name, const std::string& type, const std::string& data);
  std::filesystem::path file_;
  std::mutex mu_;
};

}  // namespace kv
