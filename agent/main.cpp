// Kelvara.exe: every process mode starts here.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agent/wiring.h"
#include "base/env.h"
#include "base/files.h"
#include "base/pathtext.h"
#include "base/keepawake.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/startup.h"

namespace {

// A test of the real program ends it in the middle of one file's save, as a
// kill there would: TESMORA_TEST_KILL_SAVE names the file and the step
// ("secret.bin:flushed"). Only with a settings folder of its own.
void killInSaveForTests() {
  const std::string stopAt = kv::envOr("TESMORA_TEST_KILL_SAVE");
  if (stopAt.empty() || kv::envOr("TESMORA_HOME").empty()) return;
  const auto colon = stopAt.rfind(':');
  if (colon == std::string::npos) return;
  kv::setWriteStopHook([name = stopAt.substr(0, colon), step = stopAt.substr(colon + 1)](
                           const std::filesystem::path& target, kv::writeStep s) {
    if (kv::pathUtf8(target.filename()) == name && step == kv::writeStepName(s)) std::_Exit(9);
    return false;
  });
}

int start(std::vector<std::string> args) {
  kv::processInit();
  killInSaveForTests();
  // Held to the end: the task stops and is joined when start() returns.
  kv::keepAwakeTask keepAwake = kv::startKeepAwake();
  std::unique_ptr<kv::startupServices> svc = kv::startupServicesForThisBuild();
  return kv::runMain(args, *svc, kv::systemClock());
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.push_back(kv::narrow(std::wstring_view(argv[i])));
  return start(std::move(args));
}
#else
int main(int argc, char** argv) { return start(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
