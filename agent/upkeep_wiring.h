// Sharing, set-up and upkeep in the agent process: one elevated runner and
// one sharing set-up, made once, and what the App, the peer handlers and the
// panel are handed of them.
#pragma once

#include <functional>
#include <memory>

#include "core/app.h"
#include "core/elevation.h"
#include "panel/seams.h"

namespace kv {

class elevator;
class sharing;

struct agentUpkeep {
  agentUpkeep();
  std::shared_ptr<elevator> runner;
  std::shared_ptr<sharing> share;

  // The runner as other parts are handed it.
  std::shared_ptr<elevation> elevationForOthers() const;
  // The App's drives and saved secrets; the peer side's elevated run.
  void wireApp(appServices& as, peerServices& h) const;
  // The panel's set-up, removal, full set-up and progress, start with
  // Windows and the uninstall (which ends the process through exit).
  std::shared_ptr<panelUpkeep> forPanel(std::function<void(int)> exit) const;
};

}  // namespace kv
