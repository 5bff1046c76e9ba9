#include "streamhost/linkbudget.h"

#include "streamhost/linkprobe.h"

namespace kv {

linkBudget::linkBudget(std::shared_ptr<linkControl> control, std::shared_ptr<videoMarker> marker, Clock& clock)
    : control_(std::move(control)),
      marker_(std::move(marker)),
      clock_(clock),
      pace_(control_->testCapSource(), clock) {}

int linkBudget::autoBitrate(netConn& c) { return kv::autoBitrate(c, clock_); }

}  // namespace kv
