#include <windows.h>

#include <cstring>

#include "base/comcall.h"
#include "streamhost/encoderplan.h"

namespace kv {

namespace {

// IDXGIFactory1, {770aae78-f26f-4dba-a829-253c83d1b387}.
const GUID factory1ID = {0x770aae78, 0xf26f, 0x4dba, {0xa8, 0x29, 0x25, 0x3c, 0x83, 0xd1, 0xb3, 0x87}};

// Method slots: IDXGIFactory::EnumAdapters, IDXGIAdapter::EnumOutputs and
// GetDesc, IDXGIOutput::GetDesc.
constexpr int enumAdaptersSlot = 7, enumOutputsSlot = 7, adapterDescSlot = 8, outputDescSlot = 7;
// DXGI_ADAPTER_DESC: the description (128 wide characters), then VendorId.
constexpr size_t adapterDescSize = 304, vendorOffset = 256;
// DXGI_OUTPUT_DESC: name, desktop rectangle, attached, rotation, then Monitor.
constexpr size_t outputDescSize = 96, monitorOffset = 88;

template <class... Args>
HRESULT dxgiCall(void* obj, int slot, Args... args) {
  return comCall<HRESULT>(obj, slot, args...);
}

}  // namespace

std::vector<gpuAdapter> enumGPUAdapters() {
  std::vector<gpuAdapter> out;
  HMODULE dxgi = LoadLibraryW(L"dxgi.dll");
  if (!dxgi) return out;
  using createFn = HRESULT(WINAPI*)(REFIID, void**);
  auto create = reinterpret_cast<createFn>(reinterpret_cast<void*>(GetProcAddress(dxgi, "CreateDXGIFactory1")));
  void* factory = nullptr;
  if (!create || FAILED(create(factory1ID, &factory)) || !factory) {
    FreeLibrary(dxgi);
    return out;
  }
  for (UINT i = 0; i < 16; i++) {
    void* adapter = nullptr;
    if (FAILED(dxgiCall(factory, enumAdaptersSlot, i, &adapter)) || !adapter) break;
    gpuAdapter a;
    a.Index = static_cast<int>(i);
    alignas(8) unsigned char desc[adapterDescSize] = {};
    if (SUCCEEDED(dxgiCall(adapter, adapterDescSlot, static_cast<void*>(desc))))
      std::memcpy(&a.Vendor, desc + vendorOffset, sizeof a.Vendor);
    for (UINT j = 0; j < 16; j++) {
      void* output = nullptr;
      if (FAILED(dxgiCall(adapter, enumOutputsSlot, j, &output)) || !output) break;
      alignas(8) unsigned char od[outputDescSize] = {};
      if (SUCCEEDED(dxgiCall(output, outputDescSlot, static_cast<void*>(od)))) {
        uint64_t monitor = 0;
        std::memcpy(&monitor, od + monitorOffset, sizeof monitor);
        if (monitor != 0) a.Monitors.push_back(monitor);
      }
      comRelease(output);
    }
    comRelease(adapter);
    out.push_back(std::move(a));
  }
  comRelease(factory);
  FreeLibrary(dxgi);
  return out;
}

}  // namespace kv
