// The elevated scripts that put the SYSTEM part on the PC and take it off
// again. Pure: every value goes in single-quoted, inner quotes doubled. The
// folders are found by the elevated script itself.
#pragma once

#include <string>
#include <string_view>

namespace kv {

struct installValues {
  std::string exe, exeHash;    // our own executable and its SHA-256 (hex)
  std::string ffmpeg, ffHash;  // our own copy of the encoder and its SHA-256
  std::string userId;          // the SID of the user who may read the token
  std::string token;           // the new host token
};

std::string installScript(const installValues& v);
std::string removalScript();

}  // namespace kv
