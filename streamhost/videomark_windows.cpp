// The Windows QoS interface (qwave.dll), loaded at run time so the program
// starts where it is missing. Only the two calls we make are declared here.
#include <winsock2.h>
#include <windows.h>

#include <mutex>

#include "base/winutil.h"
#include "base/log.h"
#include "streamhost/videomark.h"

namespace kv {
namespace {

struct qosVersion {
  USHORT major;
  USHORT minor;
};
constexpr int qosTrafficTypeAudioVideo = 3;
using qosCreateHandleFn = BOOL(WINAPI*)(qosVersion*, HANDLE*);
using qosAddSocketToFlowFn = BOOL(WINAPI*)(HANDLE, SOCKET, sockaddr*, int, DWORD, DWORD*);

class qwaveMarker final : public videoMarker {
 public:
  void mark(netConn& c) override {
    auto sock = c.rawSocket();
    if (!sock) return;
    std::call_once(once_, [this] { open(); });
    if (handle_ == nullptr || add_ == nullptr) return;
    DWORD flow = 0;
    add_(handle_, static_cast<SOCKET>(*sock), nullptr, qosTrafficTypeAudioVideo, 0, &flow);
  }

 private:
  void open() {
    HMODULE dll = systemLibrary(L"qwave.dll");
    auto sym = [&](const char* n) { return dll ? reinterpret_cast<void*>(GetProcAddress(dll, n)) : nullptr; };
    auto create = reinterpret_cast<qosCreateHandleFn>(sym("QOSCreateHandle"));
    add_ = reinterpret_cast<qosAddSocketToFlowFn>(sym("QOSAddSocketToFlow"));
    qosVersion v{1, 0};
    HANDLE h = nullptr;
    if (create == nullptr || add_ == nullptr || !create(&v, &h)) {
      logf("stream: QoS marking off");
      return;
    }
    handle_ = h;
  }

  std::once_flag once_;
  HANDLE handle_ = nullptr;
  qosAddSocketToFlowFn add_ = nullptr;
};

}  // namespace

std::shared_ptr<videoMarker> systemVideoMarker() {
  return std::make_shared<qwaveMarker>();
}

}  // namespace kv
