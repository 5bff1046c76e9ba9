// The display facilities the virtual-display code works with: adapters and
// their modes, the display configuration's sources and their scale, the
// system's topology switch, the driver's command pipe and the system
// cursors. display_windows.cpp answers with Win32; tests hand in a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kv {

// One display adapter as the desktop lists it.
struct displayAdapter {
  std::string name;         // GDI device name ("\\.\DISPLAY1")
  std::string description;  // device string ("Virtual Display Driver")
  bool attached = false;    // part of the desktop
  bool operator==(const displayAdapter&) const = default;
};

// One display mode (or a display's current settings, with its place on
// the desktop).
struct displayMode {
  int bits = 0;
  int width = 0, height = 0;
  int frequency = 0;
  int x = 0, y = 0;
  bool operator==(const displayMode&) const = default;
};

// A source of the active display configuration.
struct dcSource {
  uint32_t adapterLow = 0;
  int32_t adapterHigh = 0;
  uint32_t id = 0;
  bool operator==(const dcSource&) const = default;
};

// A source's scale steps relative to its recommended one.
struct scaleRange {
  int32_t minimum = 0, current = 0, maximum = 0;
};

// The active paths' sources, or the step that failed: with the system's
// answer in why (empty when there were no active paths to read).
struct dcPaths {
  enum class failed { none, sizes, query };
  failed step = failed::none;
  std::vector<dcSource> sources;
  Error why{};
};

class displaySystem {
 public:
  virtual ~displaySystem() = default;
  // The adapters in the system's order (at most 64).
  virtual std::vector<displayAdapter> adapters() = 0;
  // Every mode the device offers, in the system's order.
  virtual std::vector<displayMode> modes(const std::string& device) = 0;
  virtual std::optional<displayMode> currentMode(const std::string& device) = 0;
  // Sets width, height and frequency, kept in the registry; 0 or the
  // system's refusal code.
  virtual int changeMode(const std::string& device, const displayMode& m) = 0;
  // Attaches the device at m's place and size without applying it yet;
  // applyPlaced applies every placement together. 0 or the refusal code.
  virtual int placeDisplay(const std::string& device, const displayMode& m) = 0;
  virtual int applyPlaced() = 0;

  virtual dcPaths activePaths() = 0;
  // The source's GDI device name, or the step the system refused.
  virtual result<std::string> sourceName(const dcSource& s) = 0;
  virtual result<scaleRange> readScale(const dcSource& s) = 0;
  virtual int writeScale(const dcSource& s, int32_t relative) = 0;

  // Runs the system's topology switch with one argument and waits for it;
  // an error when it could not be run or did not end.
  virtual result<void> displaySwitch(const std::string& arg) = 0;
  // One write of bytes to the named pipe; no answer is read.
  virtual result<void> writePipe(const std::string& pipe, std::string_view bytes) = 0;

  // The standard cursors back from the user's settings.
  virtual result<void> reloadCursors() = 0;
  // Puts a fully transparent 32 x 32 cursor in place of the standard
  // cursor id; the step that failed when it could not.
  virtual result<void> setBlankCursor(uint32_t id) = 0;
  // Monitors on: the power broadcast with -1.
  virtual void monitorsOn() = 0;

  virtual void sleep(std::chrono::milliseconds d) = 0;
};

// This system's displays (a system without displays on Linux).
std::shared_ptr<displaySystem> systemDisplaySystem();

}  // namespace kv
