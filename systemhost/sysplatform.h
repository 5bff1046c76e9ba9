// This system's desktops, sessions and processes as the SYSTEM part and the
// agent's checks see them (system_windows.cpp; on Linux a system without
// sessions or desktops).
#pragma once

#include <memory>
#include <string>

#include "systemhost/elevcheck.h"
#include "systemhost/hostservice.h"
#include "systemhost/launcher.h"

namespace kv {

// The name of the desktop that receives input ("Default", "Winlogon"), or
// the step that failed when it cannot be opened.
result<std::string> inputDesktopName();

std::shared_ptr<hostDesktop> systemHostDesktop();

}  // namespace kv
