// The system's side of the boot keeper: users signed in to a session,
// their profiles and programs started in their name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "systemhost/bootkeeper.h"

namespace kv {

// The user signed in to the session (WTSQueryUserToken); null when no one
// is, the step's error when the system could not say.
result<std::unique_ptr<sessionUser>> sessionUserToken(uint32_t session);
// Whether another user could change file or a folder above it, up to and
// including base: an owner other than the user, SYSTEM or the
// administrators, or a grant of write access to anyone else. A link on
// the way counts as writable.
bool writableByOthers(const std::string& file, const std::string& base, const std::string& userId);
// A hidden process in the user's name on "winsta0\default", with the
// user's own environment.
result<void> launchAsUser(sessionUser& user, const std::string& cmdLine, const std::string& folder);

// Whether p or a folder above it is a link, a junction or another reparse
// point (or cannot be looked at).
bool linkOnPath(const std::filesystem::path& p);

// Whether the user's agent answers on its panel port: every listener on
// the port runs as userId (anyone's when ""), and GET /api/ping answers
// "tesmora" within 700 ms.
bool agentAnswers(uint16_t port, const std::string& userId);

// The system's, with the registrations in dataDir.
std::shared_ptr<bootSystem> systemBoot(const std::filesystem::path& dataDir, std::shared_ptr<sessionSystem> sessions);

}  // namespace kv
