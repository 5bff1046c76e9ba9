#include "streamhost/session.h"

#include <utility>

#include "streamhost/seams.h"

namespace kv {

std::shared_ptr<streamSession> sessionRef::get() const {
  std::lock_guard lk(mu_);
  return s_.lock();
}

bool sessionRef::holds(const streamSession* s) const {
  std::lock_guard lk(mu_);
  return s != nullptr && raw_ == s && !s_.expired();
}

void sessionRef::set(const std::shared_ptr<streamSession>& s) {
  std::lock_guard lk(mu_);
  s_ = s;
  raw_ = s.get();
}

bool sessionRef::clearIf(const streamSession* s) {
  std::lock_guard lk(mu_);
  if (s == nullptr || raw_ != s) return false;
  s_.reset();
  raw_ = nullptr;
  return true;
}

streamSession::streamSession(std::unique_ptr<netConn> conn, capacities caps, sessionRef* focused, Clock& clock)
    : conn_(std::move(conn)), caps_(caps), focused_(focused), clock_(clock) {}

streamSession::~streamSession() {
  close();
  // The operations' worker may still send on this session's queues.
  windowOps.reset();
}

void streamSession::close() {
  // A second caller returns at once rather than waiting for the first: the
  // encoder that close() stops may itself close the session on its way out.
  if (closing_.exchange(true)) return;
  {
    done.close();
    if (focused_) focused_->clearIf(this);
    if (conn_) conn_->close();
    { std::lock_guard lk(qmu_); }
    qcv_.notify_all();
    std::function<void()> stop;
    {
      std::lock_guard lk(cmdMu_);
      stop = stopPipe_;
    }
    // Outside the lock: stopping waits for the encoder to exit, and the
    // encoder may itself set a new pipe on its way out.
    if (stop) stop();
  }
}

void streamSession::setPipe(std::function<void()> stop) {
  std::lock_guard lk(cmdMu_);
  stopPipe_ = std::move(stop);
}

bool streamSession::send(std::string msg) {
  {
    std::lock_guard lk(qmu_);
    if (done.closed() || controls_.size() >= caps_.controls) return false;
    controls_.push_back(std::move(msg));
  }
  qcv_.notify_all();
  return true;
}

void streamSession::sendWindowList(std::string msg) {
  {
    std::lock_guard lk(qmu_);
    if (done.closed() || caps_.windowLists == 0) return;
    // Only the newest list matters: an older one not yet sent goes.
    while (windowLists_.size() >= caps_.windowLists) windowLists_.pop_front();
    windowLists_.push_back(std::move(msg));
  }
  qcv_.notify_all();
}

bool streamSession::queueVideo(std::string msg) {
  {
    std::unique_lock lk(qmu_);
    bool room = clock_.waitUntil(lk, qcv_, done.token(), clock_.now() + std::chrono::seconds(1),
                                 [&] { return out_.size() < caps_.video; });
    if (!room || done.closed()) return false;
    out_.push_back(std::move(msg));
  }
  qcv_.notify_all();
  return true;
}

bool streamSession::flushBacklog(size_t limit) {
  {
    std::lock_guard lk(qmu_);
    if (out_.size() <= limit) return false;
    out_.clear();
  }
  qcv_.notify_all();
  return true;
}

size_t streamSession::videoQueued() const {
  std::lock_guard lk(qmu_);
  return out_.size();
}

size_t streamSession::controlsQueued() const {
  std::lock_guard lk(qmu_);
  return controls_.size();
}

void streamSession::writer(linkPacer& link, std::chrono::milliseconds writeDeadline) {
  if (!conn_) return;
  for (;;) {
    std::string msg;
    bool madeRoom = false;
    {
      std::unique_lock lk(qmu_);
      auto ready = [&] { return !windowLists_.empty() || !controls_.empty() || !out_.empty(); };
      if (!ready()) clock_.waitUntil(lk, qcv_, done.token(), steadyTime::max(), ready);
      if (done.closed()) return;
      auto& from = !windowLists_.empty() ? windowLists_ : !controls_.empty() ? controls_ : out_;
      if (from.empty()) continue;
      madeRoom = &from == &out_ && out_.size() >= caps_.video;
      msg = std::move(from.front());
      from.pop_front();
    }
    // A video producer may be waiting for room.
    if (madeRoom) qcv_.notify_all();
    link.throttleWait(msg.size());
    conn_->setWriteTimeout(writeDeadline);
    if (!conn_->writeAll(msg)) {
      close();
      return;
    }
    link.noteSent(msg.size());
  }
}

}  // namespace kv
