#include "streamhost/linkbudget.h"

#include "streamhost/linkprobe.h"

namespace kv {

linkBudget::linkBudget(linkControl& control, std::shared_ptr<videoMarker> marker, Clock& clock)
    : control_(control), marker_(std::move(marker)), clock_(clock), pace_(control.testCapSource(), clock) {}

std::shared_ptr<linkBudget> linkBudget::process() {
  static auto b = std::make_shared<linkBudget>(linkControl::process(), systemVideoMarker());
  return b;
}

int linkBudget::autoBitrate(netConn& c) { return kv::autoBitrate(c, clock_); }

}  // namespace kv
