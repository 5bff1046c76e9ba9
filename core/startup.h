// The process entry: picks the process mode and, when none applies, starts
// the per-user agent step by step. Everything here takes its outside world
// from startupServices and its time from the clock handed in, so the whole
// sequence runs in tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/tasks.h"
#include "core/services.h"

namespace kv {

// Runs the process for these arguments (those after the program name) and
// gives the exit code. Returns after the agent's panel server failed, too.
// The panel's delayed opening waits on clock.
int runMain(const std::vector<std::string>& args, startupServices& svc, Clock& clock);

// Another process owns the control panel: GET /api/ping on the panel port
// answers, within 800 ms, a body whose first 64 bytes trimmed are "tesmora".
bool alreadyRunning(uint16_t uiPort);
// The body test of alreadyRunning.
bool pingAnswer(std::string_view body);

// The per-user single-instance lock of the agent on one panel port. Two
// agents started together both miss the ping; only one gets the lock. Held
// until the object goes (the system drops it when the process ends).
class instanceLock {
 public:
  virtual ~instanceLock() = default;
};
// The lock, or null when another process holds it.
std::unique_ptr<instanceLock> tryInstanceLock(uint16_t uiPort);

// Opens "tesmora.log" in dir for the agent: files the last run's crash,
// starts the file over above 1 MiB and points the logger (and the error
// tap) at it. False when it cannot be opened.
bool openAgentLog(const std::filesystem::path& dir);
inline constexpr std::uintmax_t logRotateBytes = 1 << 20;

// The initialisers every process runs before its mode: per-monitor DPI
// awareness, the above-normal priority class (Windows), the allocator's
// arena bound (Linux) and the keep-awake task.
void processInit();

}  // namespace kv

namespace kv {

// Whether this copy should offer to install itself: no arguments, no
// TESMORA_HOME, a local application-data folder, and a file name that is
// not "Kelvara.exe" in any letter case.
bool strayCopy(const std::vector<std::string>& args, const std::filesystem::path& exe);

}  // namespace kv
