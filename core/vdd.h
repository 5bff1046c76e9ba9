// Where the Virtual Display Driver keeps its settings: read by the device
// status (whether the driver is there) and edited by the display code.
#pragma once

namespace kv {

inline constexpr const char* vddSettingsPath = "C:\\VirtualDisplayDriver\\vdd_settings.xml";

}  // namespace kv
