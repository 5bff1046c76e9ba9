#include "agent/drag_wiring.h"

#include "appwindows/desk.h"
#include "appwindows/windowops.h"
#include "bridge/dragdrop.h"
#include "bridge/dragout.h"
#include "bridge/drop.h"
#include "streamhost/seams.h"

namespace kv {

namespace {

// The session of a window operation as the drag-out answers on it.
class opDragSession final : public dragOutSession {
 public:
  opDragSession(windowOpSession& s, const std::function<void(windowOpSession&)>& endDrag) : s_(s), endDrag_(endDrag) {}
  void endDrag() override {
    if (endDrag_) endDrag_(s_);
  }
  bool send(char type, const std::string& payload) override { return s_.send(type, payload); }

 private:
  windowOpSession& s_;
  const std::function<void(windowOpSession&)>& endDrag_;
};

// Drops and drags from the bridge; game mode and the capture hints come
// from the neighbours given.
class dragNeighbours final : public windowOpNeighbours {
 public:
  dragNeighbours(std::shared_ptr<dragDrop> ole, std::shared_ptr<dropBridge> drop, std::shared_ptr<dragOutBridge> out,
                 std::function<void(windowOpSession&)> endDrag, std::shared_ptr<windowOpNeighbours> rest)
      : ole_(std::move(ole)),
        drop_(std::move(drop)),
        out_(std::move(out)),
        endDrag_(std::move(endDrag)),
        rest_(std::move(rest)) {}
  bool gamePaused() override { return rest_->gamePaused(); }
  void hintInteractiveWindow(hwnd_t w) override { rest_->hintInteractiveWindow(w); }
  bool oleDragRunning() override { return ole_->oleDragRunning(); }
  void dragOut(windowOpSession& s, uint64_t token, hwnd_t w) override {
    opDragSession ds(s, endDrag_);
    out_->dragOut(ds, token, w);
  }
  std::vector<std::string> dragOutPaths(const std::string& batch) override {
    auto p = out_->tickets().dragOutPaths(batch);
    return p ? *p : std::vector<std::string>{};
  }
  result<void> oleDrop(hwnd_t w, const std::string& folder, const std::vector<std::string>& paths, int32_t x, int32_t y,
                       bool relative) override {
    return ole_->oleDrop(w, folder, paths, x, y, relative);
  }
  void dropFiles(hwnd_t w, const std::string& batch, const std::vector<std::string>& files, int32_t x, int32_t y,
                 bool relative) override {
    drop_->dropFiles(w, batch, files, x, y, relative);
  }

 private:
  std::shared_ptr<dragDrop> ole_;
  std::shared_ptr<dropBridge> drop_;
  std::shared_ptr<dragOutBridge> out_;
  std::function<void(windowOpSession&)> endDrag_;
  std::shared_ptr<windowOpNeighbours> rest_;
};

class streamDrag final : public dragState {
 public:
  explicit streamDrag(std::shared_ptr<dragDrop> ole) : ole_(std::move(ole)) {}
  bool oleDragRunning() override { return ole_->oleDragRunning(); }

 private:
  std::shared_ptr<dragDrop> ole_;
};

}  // namespace

agentDrags::agentDrags(const std::shared_ptr<appWindowsDesk>& desk) {
  std::weak_ptr<appWindowsDesk> d = desk;
  ole = systemDragDrop(dropWindows{.focus =
                                       [d](uint64_t w) {
                                         if (auto k = d.lock()) {
                                           windowKit kit{k->scanner(), k->actions()};
                                           focusWindow(kit, w);
                                         }
                                       },
                                   .frame = [d](uint64_t w) -> std::optional<winRect> {
                                     auto k = d.lock();
                                     if (!k) return std::nullopt;
                                     return visibleFrame(k->facts(), w);
                                   }},
                       systemClock());
  drop = std::make_shared<dropBridge>(
      dropBridge::options{.clock = systemClock(), .root = dropRoot, .ole = ole, .space = spaceOf});
  out = std::make_shared<dragOutBridge>(dragOutBridge::options{.clock = systemClock(), .ole = ole});
}

std::unique_ptr<windowOpNeighbours> agentDrags::forWindowOps(std::function<void(windowOpSession&)> endDrag,
                                                             std::shared_ptr<windowOpNeighbours> rest) const {
  return std::make_unique<dragNeighbours>(ole, drop, out, std::move(endDrag), std::move(rest));
}

std::shared_ptr<dragState> agentDrags::forStreams() const { return std::make_shared<streamDrag>(ole); }

int runDropTest(const std::string& batch, const std::string& name, long long x, long long y) {
  dropBridge b(dropBridge::options{
      .clock = systemClock(), .root = dropRoot, .ole = systemDragDrop({}, systemClock()), .space = spaceOf});
  return b.dropTest(batch, name, x, y);
}

}  // namespace kv
