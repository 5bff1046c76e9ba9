// The elevated scripts that put the SYSTEM part on the PC and take it off
// again. Pure: every value goes in single-quoted, inner quotes doubled.
#pragma once

#include <string>
#include <string_view>

namespace kv {

struct installValues {
  std::string exe, exeHash;     // our own executable and its SHA-256 (hex)
  std::string ffmpeg, ffHash;   // the encoder and its SHA-256
  std::string dir, data;        // hostDir, hostDataDir
  std::string user;             // the user who may read the token
  std::string token;            // the new host token
  std::string oldDir, oldData;  // the earlier product's folders
};

struct removalValues {
  std::string dir, data;
};

std::string installScript(const installValues& v);
std::string removalScript(const removalValues& v);

}  // namespace kv
