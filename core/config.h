// The agent's settings: the records kept in config.json, the settings folder
// and the port settings read once at start.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/configdir.h"
#include "base/error.h"
#include "base/json.h"

namespace kv {

// One shared disk or folder of either computer. On the PC the name is "WIN-"
// plus the drive letter and the label the drive ("C:").
struct Share {
  std::string name;   // "name"
  std::string path;   // "path", left out when empty
  std::string label;  // "label"
  bool operator==(const Share&) const = default;
};

// The paired computer.
struct Peer {
  std::string id;                  // "id"
  std::string name;                // "name"
  std::string os;                  // "os"
  std::string user;                // "user"
  int port = 0;                    // "port"
  std::vector<std::string> hosts;  // "hosts": at most 8, the one that last worked first
  std::vector<Share> shares;       // "shares"
  bool remote = false;             // "remote", left out when false
  std::vector<std::string> macs;   // "macs", left out when empty
  bool vdisplay = false;           // "vdisplay", left out when false
  bool native = false;             // "native", left out when false
  bool audiobridge = false;        // "audiobridge", left out when false
  bool operator==(const Peer&) const = default;
};

// A mapped network drive as Windows reports it.
struct Mount {
  std::string host;
  std::string share;
  std::string target;  // "Z:"
  bool operator==(const Mount&) const = default;
};

// One Mac share as the panel and the doctor show it.
struct MountState {
  std::string share;     // "share"
  std::string label;     // "label"
  std::string target;    // "target": the drive, or empty
  bool mounted = false;  // "mounted"
  std::string err;       // "err", left out when empty
  bool operator==(const MountState&) const = default;
};

// The settings record, kept in config.json in the settings folder. Fields
// are in the order they are written. In memory every field holds its plain
// value; the account token is protected only in the file.
struct Config {
  std::string deviceId;                        // "deviceId", always written
  std::string deviceName;                      // "deviceName", always written
  std::string pairKey;                         // "pairKey", omitempty
  std::optional<Peer> peer;                    // "peer", left out when none
  std::vector<Share> shares;                   // "shares", omitempty (carried unchanged)
  std::string loginUser;                       // "loginUser", omitempty
  std::map<std::string, std::string> letters;  // "letters": share name -> "Z:", omitempty, sorted keys
  bool autoMount = true;                       // "autoMount", always written
  bool clipSync = true;                        // "clipSync", always written
  bool pauseWhileGaming = true;                // "pauseWhileGaming", always written
  bool remotePaired = false;                   // "remotePaired", omitempty (carried unchanged)
  std::string remoteQuality;                   // "remoteQuality", omitempty
  int remoteFps = 0;                           // "remoteFps", omitempty
  bool pcScreen = false;                       // "pcScreen", omitempty
  std::string accountToken;                    // "accountToken", omitempty, protected in the file
  std::string accountEmail;                    // "accountEmail", omitempty

  // Writes config.json (".tmp" first, then a rename over it). Does nothing
  // while configReadOnly is set. The App saves through updateConfig, which
  // calls this on a copy, outside its lock.
  result<void> save() const;
  bool operator==(const Config&) const = default;
};

// JSON forms shared with the peer protocol. Readers are lenient: a missing
// key or a value of another type leaves the field as it was.
void to_json(json& j, const Share& s);
void from_json(const json& j, Share& s);
void to_json(json& j, const Peer& p);
void from_json(const json& j, Peer& p);
void to_json(json& j, const MountState& m);
void from_json(const json& j, MountState& m);

// The file text of a config: two-space indent, no final newline, the token in
// its protected form (protectToken false keeps it plain, for tests).
result<std::string> encodeConfig(const Config& c, bool protectToken = true);
// Decodes file text over c. Keys present replace what c holds; a syntax
// fault keeps every top-level value that was complete before it. Returns
// false when the text had a fault.
bool decodeConfigOver(std::string_view text, Config& c);

// Reads config.json (creating the settings folder), fills a new device id
// and name when missing and saves them.
Config loadConfig();

// configDir() (base/configdir.h) plus "config.json".
std::filesystem::path configPath();

// The "stopped" marker in the settings folder: the user quit the agent, so
// the system part must not start it again until it is started otherwise.
std::filesystem::path stoppedMarkPath();
inline constexpr const char* stoppedMarkName = "stopped";
// Writes the marker ("1", readable by this user only).
result<void> markStoppedOnPurpose();

// A decimal port from the environment (an optional sign allowed), or def
// when unset, empty, not a number or outside 1..65535.
uint16_t envPort(const char* name, uint16_t def);

// The host name with a trailing ".local" removed; "Computer" when empty.
std::string deviceNameFromHost(std::string_view host);

// Set by the sign-in host: Config::save then writes nothing.
extern std::atomic<bool> configReadOnly;
// The process start as Unix nanoseconds (the status document's "build").
long long startStamp();

}  // namespace kv
