// The control panel's status document: everything the page shows about the
// agent, the pairing, the connection, the disks, the set-up job and the
// program's version, built fresh for each poll.
#pragma once

#include "base/json.h"
#include "panel/ui.h"

namespace kv {

// The program's version as the status, the updates and the account service
// see it.
inline constexpr const char* programVersion = "1.4.89";

// The set-up job as "setupRun": present (an object) only while a job runs or
// after one finished; null otherwise. Takes the job's lock.
json setupRunState(setupJobState& job, panelUpkeep& upkeep);

// The document of "/api/status". Takes the job's lock and the App lock, one
// after the other, never both.
json uiStatus(App& app, const panelNeighbours& nb, setupJobState& job);

// "ABCD-EFGH": the code's first four characters, a hyphen, the rest.
std::string showPairCode(const std::string& code);

}  // namespace kv
