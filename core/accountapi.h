// What the agent relies on of the maker's account service: its base
// address, the paths it calls and the limits of those calls. The client
// itself (accountCall) lives with the account link.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace kv {

// The service's own address, a setting of the build.
#ifndef KELVARA_ACCOUNT_BASE
#define KELVARA_ACCOUNT_BASE "https://api.kelvara.app"
#endif
inline constexpr const char* builtinAccountAPI = KELVARA_ACCOUNT_BASE;

// KELVARA_API without its trailing "/"s; the built-in address when that
// leaves nothing. Read on every call.
std::string accountAPI();

namespace accountPaths {
// JSON calls (accountCall).
inline constexpr const char* login = "/v1/auth/login";
inline constexpr const char* registerUser = "/v1/auth/register";
inline constexpr const char* resetRequest = "/v1/auth/reset/request";
inline constexpr const char* resetConfirm = "/v1/auth/reset/confirm";
inline constexpr const char* logout = "/v1/auth/logout";
inline constexpr const char* handoff = "/v1/auth/handoff";
inline constexpr const char* redeem = "/v1/auth/redeem";
inline constexpr const char* heartbeat = "/v1/heartbeat";
inline constexpr const char* pairOffer = "/v1/pair/offer";
// "/v1/device/commands/" + id + "/result", the id as one path segment:
// every byte but letters, digits, "-", "_" and "~" percent-escaped.
inline std::string commandResult(const std::string& id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string seg;
  for (unsigned char c : id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '~') {
      seg += static_cast<char>(c);
    } else {
      seg += '%';
      seg += hex[c >> 4];
      seg += hex[c & 15];
    }
  }
  return "/v1/device/commands/" + seg + "/result";
}
// Plain requests, without client header or token.
inline constexpr const char* updatesStable = "/v1/updates/stable";
inline constexpr const char* download = "/dl/";  // + the path-escaped file name
inline constexpr const char* macApp = "/download/mac";
inline constexpr const char* macAppIntel = "/download/mac-intel";
}  // namespace accountPaths

namespace accountLimits {
inline constexpr std::chrono::seconds callTimeout{25};
inline constexpr std::size_t callReply = 1 << 20;
inline constexpr std::chrono::seconds manifestTimeout{20};
inline constexpr std::size_t manifestReply = 256 << 10;
inline constexpr std::chrono::seconds downloadTimeout{600};
inline constexpr std::chrono::seconds mediaToolTimeout{1800};
}  // namespace accountLimits

}  // namespace kv
