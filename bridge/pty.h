// A program in a pseudo terminal: the user's shell under a pseudo console on
// Windows, /bin/sh in a pty elsewhere. The shell link drives it through this
// interface, so the same session code runs on both and in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kv {

class ptyProcess {
 public:
  virtual ~ptyProcess() = default;  // closes whatever is still open

  virtual int pid() const = 0;
  // Terminal output: at least one byte, or 0 / an error at the end of the
  // output or once cancelRead was called.
  virtual result<size_t> read(char* buf, size_t n) = 0;
  // Keyboard input: all bytes, unless cancelInput stops the write.
  virtual result<void> write(std::string_view bytes) = 0;
  virtual void resize(uint16_t cols, uint16_t rows) = 0;
  // Blocks until the program has ended; the process stays known (and
  // terminate harmless) until closeConsole.
  virtual void wait() = 0;
  virtual void terminate() = 0;

  // The orderly end, in this order. cancelInput makes a pending write and
  // every later one return at once; closeConsole then releases the process,
  // the console and the input side (no write, resize or terminate after it);
  // cancelRead makes a pending read and every later one return at once; and
  // closeOutput releases the output side (no read after it).
  virtual void cancelInput() = 0;
  virtual void closeConsole() = 0;
  virtual void cancelRead() = 0;
  virtual void closeOutput() = 0;
};

class ptyStarter {
 public:
  virtual ~ptyStarter() = default;
  // Starts the shell in the user's home folder at this size; the error
  // names the step that failed in the system's words.
  virtual result<std::unique_ptr<ptyProcess>> start(uint16_t cols, uint16_t rows) = 0;
};

// This system's pseudo terminals running the user's shell.
std::shared_ptr<ptyStarter> systemPty();
// Pseudo terminals running program (a full path) with these arguments.
std::shared_ptr<ptyStarter> ptyRunning(std::string program, std::vector<std::string> args);

}  // namespace kv
