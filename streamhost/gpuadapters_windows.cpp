#include <windows.h>
#include <dxgi.h>

#include "base/winutil.h"
#include "streamhost/encoderplan.h"

namespace kv {

std::vector<gpuAdapter> enumGPUAdapters() {
  std::vector<gpuAdapter> out;
  uniqueModule dxgi(systemLibrary(L"dxgi.dll"));
  if (!dxgi) return out;
  using createFn = HRESULT(WINAPI*)(REFIID, void**);
  auto create = reinterpret_cast<createFn>(reinterpret_cast<void*>(GetProcAddress(dxgi.get(), "CreateDXGIFactory1")));
  comPtr<IDXGIFactory1> factory;
  if (!create || FAILED(create(__uuidof(IDXGIFactory1), factory.putVoid())) || !factory) return out;
  for (UINT i = 0; i < 16; i++) {
    comPtr<IDXGIAdapter> adapter;
    if (FAILED(factory->EnumAdapters(i, adapter.put())) || !adapter) break;
    gpuAdapter a;
    a.Index = static_cast<int>(i);
    DXGI_ADAPTER_DESC desc{};
    if (SUCCEEDED(adapter->GetDesc(&desc))) a.Vendor = desc.VendorId;
    for (UINT j = 0; j < 16; j++) {
      comPtr<IDXGIOutput> output;
      if (FAILED(adapter->EnumOutputs(j, output.put())) || !output) break;
      DXGI_OUTPUT_DESC od{};
      if (SUCCEEDED(output->GetDesc(&od))) {
        uint64_t monitor = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(od.Monitor));
        if (monitor != 0) a.Monitors.push_back(monitor);
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace kv
