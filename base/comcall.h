// Calling a COM method by its slot in the interface's table, for interfaces
// the program declares no type for. Windows-only: include it from
// _windows.cpp files.
#pragma once

#ifndef _WIN32
#error "comcall.h is for the Windows build only"
#endif

#include <windows.h>

namespace kv {

// Method number `slot` of the interface at obj (0..2 are IUnknown's), called
// with the interface pointer first and then the arguments.
template <class R = HRESULT, class... Args>
R comCall(void* obj, int slot, Args... args) {
  using method = R(STDMETHODCALLTYPE*)(void*, Args...);
  void** table = *static_cast<void***>(obj);
  return reinterpret_cast<method>(table[slot])(obj, args...);
}

}  // namespace kv
