// The stream connections' link services in one: the bandwidth probe, QoS
// marking, the shared send pace at the test cap and the sent-byte count that
// feeds the link controller.
#pragma once

#include <memory>

#include "streamhost/linkcontrol.h"
#include "streamhost/seams.h"
#include "streamhost/throttle.h"
#include "streamhost/videomark.h"

namespace kv {

class linkBudget final : public linkPacer {
 public:
  // Keeps the controller it feeds.
  linkBudget(std::shared_ptr<linkControl> control, std::shared_ptr<videoMarker> marker, Clock& clock);

  int autoBitrate(netConn& c) override;
  void markVideo(netConn& c) override { marker_->mark(c); }
  void throttleWait(size_t bytes) override { pace_.wait(bytes); }
  void noteSent(size_t bytes) override { control_->noteSent(static_cast<int64_t>(bytes)); }
  void noteDrop() override { control_->noteDrop(); }

 private:
  std::shared_ptr<linkControl> control_;
  std::shared_ptr<videoMarker> marker_;
  Clock& clock_;
  throttle pace_;
};

}  // namespace kv
