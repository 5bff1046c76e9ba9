// The Mac viewer of the agent process: one host of Mac windows, made with
// the App, opened from the panel and cancelled by game mode.
#pragma once

#include <memory>
#include <mutex>

#include "core/app.h"
#include "panel/seams.h"

namespace kv {

class macViewerHost;
class gameMode;

class agentMacViewers {
 public:
  agentMacViewers();
  ~agentMacViewers();
  agentMacViewers(const agentMacViewers&) = delete;
  agentMacViewers& operator=(const agentMacViewers&) = delete;

  // Made once, when the panel starts over the App; later calls keep the first.
  void make(App& app, std::shared_ptr<gameMode> mode);
  // What the panel opens Mac windows through.
  std::shared_ptr<macViewerService> forPanel();
  // Game mode: every Mac window's stream ends.
  void cancelAll();

 private:
  std::mutex mu_;
  std::shared_ptr<macViewerHost> host_;
};

}  // namespace kv
