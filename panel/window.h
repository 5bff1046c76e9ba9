// The control panel's own window: a second copy of the program (--ui with the
// panel address) shows the page in a WebView2 window, or hands the address to
// the default browser when no such window can be made. Also the current
// user's name, which the status and the set-up scripts show.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/tasks.h"

namespace kv {

// Opens the control panel: starts this program's own executable with --ui and
// the address; the default browser when that fails. On Windows it then
// watches the window process (watchPanelProcess) and returns once that has
// shown its window for panelWindowGrace on clock, ended, or been given up on.
void openBrowser(const std::string& addr, Clock& clock);
// Hands the address to the default browser; a failure is ignored.
void openExternalBrowser(const std::string& addr);

// Windows apps use the dark theme; no setting counts as light, and so does a
// setting that cannot be read (the step that failed).
result<bool> systemDark();

// ---- The parts of the window process that hold no Win32, for the platform
// code and for tests.

// The port of an address the window process accepts: scheme exactly "http",
// host exactly "127.0.0.1", no user information. 0 when it names no port;
// nothing when the address is refused.
std::optional<long> checkPanelAddress(std::string_view addr);

// The address with the query value "win" set to the one value "10" and the
// query written again in form encoding, keys sorted.
std::string withWindowsLook(std::string_view addr);

// The content size for a display of this DPI and work area, or nothing when
// the window keeps its created size (96 DPI or less, or a size of 0).
struct windowSize {
  int w = 0, h = 0;
  bool operator==(const windowSize&) const = default;
};
std::optional<windowSize> contentSizeFor(unsigned dpi, int workW, int workH);

// The window as the window process drives it. The Windows build makes it from
// Win32 and the WebView2 runtime; elsewhere none can be made.
class panelWindow {
 public:
  virtual ~panelWindow() = default;
  // Restores and raises an open panel window of ours; false when none is open.
  virtual bool raiseExisting() = 0;
  // Creates the window and its web view; the step that failed when either
  // cannot be made.
  virtual result<void> create(const std::filesystem::path& userData) = 0;
  // Sizes the window for its display and sets its minimum size; the step
  // that failed leaves the created size.
  virtual result<void> fitToDisplay() = 0;
  // Sets the title bar's dark mode. Safe from any thread.
  virtual result<void> useDarkCaption(bool dark) = 0;
  virtual result<void> showAndNavigate(const std::string& url) = 0;
  // Runs until the window closes.
  virtual void runMessageLoop() = 0;
  // Asks the window to close. Safe from any thread.
  virtual void postClose() = 0;
  virtual void destroy() = 0;
};

// What the window process needs of the system besides its window.
class localUISystem {
 public:
  virtual ~localUISystem() = default;
  // The Windows apps' theme; a failed read counts as light.
  virtual result<bool> dark() = 0;
  // The agent answers on the port.
  virtual bool agentAnswers(long port) = 0;
  virtual void openBrowser(const std::string& addr) = 0;
};

// The real one: systemDark, the agent's ping and the default browser.
class systemLocalUI final : public localUISystem {
 public:
  result<bool> dark() override;
  bool agentAnswers(long port) override;
  void openBrowser(const std::string& addr) override;
};

// What the window process uses; agent/ hands in the platform's window and
// systemLocalUI, tests their fakes.
struct localUIDeps {
  panelWindow& window;
  localUISystem& system;
  std::filesystem::path userData;
  Clock& clock;
};

// The whole --ui process mode; returns when the window has closed.
void runLocalUI(const std::string& addr, localUIDeps& d);

// Every 1.5 s: follows the theme in the title bar, pings the agent, and closes
// the window after three failed pings in a row. Ends on stop or after the close.
// themeFailed: the theme-read failure already logged, if any (each is logged once).
void watchLocalUI(long port, std::atomic<bool>& darkNow, localUIDeps& d, std::stop_token stop,
                  std::string themeFailed = {});

// ---- The window process as the agent that started it sees it.
class panelProcess {
 public:
  virtual ~panelProcess() = default;
  // Its exit code once it has ended, waiting at most `wait`; nothing while it
  // still runs.
  virtual std::optional<uint32_t> ended(std::chrono::milliseconds wait) = 0;
  // It has a visible top-level window.
  virtual bool windowShown() = 0;
  // Ends it through the handle it was started with.
  virtual void end() = 0;
};

// How long a window process has to show its window.
inline constexpr std::chrono::milliseconds panelWindowGrace{20000};

// Watches a window process for `grace`: when it ends with a failure in that
// time, or has shown no window by its end (then it is ended), the user would
// be left with nothing, so the browser gets the address, once. A process that
// ends cleanly has shown the page itself (its window, an earlier window, or
// the browser). True when the browser was opened.
bool watchPanelProcess(panelProcess& p, const std::string& addr, const std::function<void(const std::string&)>& browser,
                       Clock& clock, std::chrono::milliseconds grace = panelWindowGrace);

// Starts exe as the window process for addr and, on Windows, watches it as
// above; the browser when it cannot be started. True when the browser was
// opened here.
bool openPanelWindow(const std::filesystem::path& exe, const std::string& addr,
                     const std::function<void(const std::string&)>& browser, Clock& clock,
                     std::chrono::milliseconds grace = panelWindowGrace);

// The platform's window (Windows: the WebView2 window; elsewhere one that can
// never be created).
std::unique_ptr<panelWindow> makePanelWindow();

}  // namespace kv
