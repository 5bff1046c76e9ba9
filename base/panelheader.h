// The header the control panel's page sends with every request it makes.
#pragma once

#include "base/http.h"

namespace kv {

// X-Tesmora is exactly "1".
inline bool panelHeaderOK(const httpRequest& req) { return req.headers.get("X-Tesmora") == "1"; }

}  // namespace kv
