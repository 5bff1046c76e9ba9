// Kelvara.exe: every process mode starts here.
#include <memory>
#include <string>
#include <vector>

#include "agent/wiring.h"
#include "base/keepawake.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/startup.h"

namespace {

int start(std::vector<std::string> args) {
  kv::processInit();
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
