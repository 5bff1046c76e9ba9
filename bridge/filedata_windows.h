// A data object that offers a list of files in the shell's drop format
// (CF_HDROP), for a drag where the shell makes none of its own (Wine's shell
// has no SHCreateDataObject). Windows-only: include it from _windows.cpp files.
#pragma once

#ifndef _WIN32
#error "filedata_windows.h is for the Windows build only"
#endif

#include <windows.h>
#include <ole2.h>

#include <string>
#include <vector>

namespace kv {

// A new object holding one reference for the caller.
HRESULT newFileDataObject(const std::vector<std::wstring>& paths, IDataObject** out);

}  // namespace kv
