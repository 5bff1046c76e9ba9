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

class encoderProcess final : public byteSource {
 public:
  // errKeep: how much of the error output is kept for the log.
  static result<std::unique_ptr<encoderProcess>> start(const std::string& ffmpeg, const std::vector<std::string>& args,
                                                       size_t errKeep = 4096);
  ~encoderProcess() override;

  // Standard output; "EOF" once it ends (or the process was stopped).
  result<size_t> read(void* buf, size_t n) override;
  // The first errKeep bytes of the error output read so far.
  std::string errorHead() const;
  // Kills it and waits for it; safe from any task, any number of times.
  void stop();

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
