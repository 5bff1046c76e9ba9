// Windows made topmost for the Mac, and their record: while the legacy
// window UI shows an app, its main windows stay above the others. Each one is
// appended to the "topmost" file first, so a crash leaves nothing topmost
// after the next start.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "appwindows/classify.h"
#include "appwindows/windowfacts.h"

namespace kv {

// The record of windows made topmost (in the settings folder). Each line holds
// the handle, the process id and the executable, so a handle that names
// another program's window after a restart is left alone.
class topmostFile {
 public:
  topmostFile(std::filesystem::path path, windowScanner& scan, windowActions& act)
      : path_(std::move(path)), scan_(scan), act_(act) {}
  const std::filesystem::path& path() const { return path_; }
  // Appends the window; a file that can't be opened is skipped.
  void rememberTopmost(hwnd_t w);
  // Makes the recorded windows that are still the same program's
  // non-topmost, and deletes the file.
  void restoreTopmostAtStart();

 private:
  std::filesystem::path path_;
  windowScanner& scan_;
  windowActions& act_;
  std::mutex mu_;  // every append and the read at start
};

class topKeeper {
 public:
  topKeeper(windowFacts& facts, windowActions& act, topmostFile& file, std::function<bool()> gamePaused = {})
      : facts_(facts), act_(act), file_(file), gamePaused_(std::move(gamePaused)) {}
  // Records a window this session made topmost.
  void add(hwnd_t w);
  // Makes the app's unowned, not minimised main windows topmost.
  void apply(const std::vector<appWindow>& list);
  // Makes every window it made topmost non-topmost again.
  void restore();
  std::set<hwnd_t> held();

 private:
  windowFacts& facts_;
  windowActions& act_;
  topmostFile& file_;
  std::function<bool()> gamePaused_;
  std::mutex mu_;
  std::set<hwnd_t> set_;
};

}  // namespace kv
