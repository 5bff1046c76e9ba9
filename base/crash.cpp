#include <atomic>
#include <exception>

#include "base/crash_sys.h"

namespace kv::crash {

namespace {
std::atomic<bool> reporting{false};
}  // namespace

bool claim() { return !reporting.exchange(true); }

void onTerminate() {
  if (claim()) {
    put("\npanic: ");
    const char* what = "terminate called";
    try {
      if (auto e = std::current_exception()) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
      what = "unknown exception";
    }
    put(what);
    put("\n");
    putStack();
  }
  exit();
}

}  // namespace kv::crash
