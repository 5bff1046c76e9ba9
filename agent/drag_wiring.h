// The file drops and drags of the agent process: one OLE drag machinery
// over the app-window desk (which raises drop targets and reads their
// frames), the drop and drag-out parts of the bridge over it, and what the
// window operations and the stream reader are handed of them.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kv {

class appWindowsDesk;
class dragDrop;
class dragOutBridge;
class dragState;
class dropBridge;
class windowOpNeighbours;
class windowOpSession;

struct agentDrags {
  explicit agentDrags(const std::shared_ptr<appWindowsDesk>& desk);
  std::shared_ptr<dragDrop> ole;
  std::shared_ptr<dropBridge> drop;
  std::shared_ptr<dragOutBridge> out;

  // The window operations' neighbours: drops and drags from here, the rest
  // from rest. endDrag ends the Mac-side drag of the operation's session.
  std::unique_ptr<windowOpNeighbours> forWindowOps(std::function<void(windowOpSession&)> endDrag,
                                                   std::shared_ptr<windowOpNeighbours> rest) const;
  // Whether a drag runs, for the stream reader.
  std::shared_ptr<dragState> forStreams() const;
};

// The --drop-test mode.
int runDropTest(const std::string& batch, const std::string& name, long long x, long long y);

}  // namespace kv
