// Viewer windows in memory: each has a thread with its timers and jobs, a
// window rectangle and a picture drawn by the portable compositor. They run
// the same sizing rules and input translator as the Win32 window, so the
// Linux build and the tests drive the whole viewer without a window system.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/taskgroup.h"
#include "base/tasks.h"
#include "macviewer/macinput.h"
#include "macviewer/viewer.h"
#include "macviewer/winlogic.h"

namespace kv {

class macMemoryWindows final : public macWindowSystem {
 public:
  macMemoryWindows(std::shared_ptr<macGameMode> game, Clock& clock, macBox work = {0, 0, 1920, 1040},
                   uint32_t dpi = 96);
  ~macMemoryWindows() override;
  macWindowHandle openWindow(const std::shared_ptr<macViewer>& v, const std::string& title,
                             std::function<void()> ended) override;
  void postDestroy(macWindowHandle h) override;
  void sendScale(macViewer& v, macWindowHandle h) override;
  void macResized(macViewer& v, macWindowHandle h) override;
  void compose(macViewer& v, macWindowHandle h) override;
  void setCursor(macViewer& v, const std::string& png, int32_t hx, int32_t hy) override;

  // What the user does, each run on the window's thread before it returns.
  void beginSizing(macWindowHandle h);
  void resizeTo(macWindowHandle h, int32_t w, int32_t hgt);  // the whole window
  void endSizing(macWindowHandle h);
  macInputResult input(macWindowHandle h, macInputMsg m, macKeyState keys = {});
  void closeMac(macWindowHandle h);
  // Runs f on the window's thread and waits for it.
  void onThread(macWindowHandle h, std::function<void()> f);

  // What tests look at.
  bool listed(macWindowHandle h);
  macBox windowBox(macWindowHandle h);
  int composed(macWindowHandle h);
  std::vector<uint32_t> drawn(macWindowHandle h, int32_t& w, int32_t& hgt);

  struct window;

 private:
  std::shared_ptr<window> find(macWindowHandle h);
  std::shared_ptr<macGameMode> game_;
  Clock& clock_;
  macBox work_;
  uint32_t dpi_;
  std::mutex mu_;
  std::map<macWindowHandle, std::shared_ptr<window>> wins_;
  macWindowHandle next_ = 0x2000;
  taskGroup threads_;
};

}  // namespace kv
