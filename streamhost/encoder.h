// ffmpeg as the stream host runs it: hidden and without a console window,
// standard output and standard error piped, nothing else inherited; its
// standard output read as a stream, the head of its error output kept for
// the log, and stopping kills it and waits for it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "streamhost/flv.h"

namespace kv {

// A running encoder as its reader sees it: its FLV, its error output's head,
// and a stop that ends it (any task, any number of times).
class launchedEncoder : public byteSource {
 public:
  virtual std::string errorHead() const = 0;
  virtual void stop() = 0;
  // The system's process id; 0 when there is none.
  virtual int pid() const = 0;
};

// Starts local encoders; the stream host's seam for tests.
class encoderLauncher {
 public:
  virtual ~encoderLauncher() = default;
  virtual result<std::shared_ptr<launchedEncoder>> start(const std::string& ffmpeg,
                                                         const std::vector<std::string>& args) = 0;
};

// encoderProcess::start, the process raised to high priority.
std::shared_ptr<encoderLauncher> processLauncher();

// No launcher wired in: every start fails, so no encoder runs.
class encoderLauncherNotBuilt final : public encoderLauncher {
 public:
  result<std::shared_ptr<launchedEncoder>> start(const std::string& ffmpeg,
                                                 const std::vector<std::string>& args) override;
};

class encoderProcess final : public launchedEncoder {
 public:
  // errKeep: how much of the error output is kept for the log.
  static result<std::unique_ptr<encoderProcess>> start(const std::string& ffmpeg, const std::vector<std::string>& args,
                                                       size_t errKeep = 4096);
  ~encoderProcess() override;

  // Standard output; "EOF" once it ends (or the process was stopped).
  result<size_t> read(void* buf, size_t n) override;
  // The first errKeep bytes of the error output read so far.
  std::string errorHead() const override;
  // Kills it and waits for it; safe from any task, any number of times.
  void stop() override;
  int pid() const override { return p_.pid(); }

 private:
  encoderProcess(process p, size_t errKeep) : p_(std::move(p)), errKeep_(errKeep) {}
  process p_;
  size_t errKeep_;
  std::string pending_;
  size_t off_ = 0;
  mutable std::mutex errMu_;
  std::string err_, errRead_;
  std::once_flag stopped_;
};

}  // namespace kv
