#include "upkeep/packagestream.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kv {
namespace {

class fileReader final : public packageStream {
 public:
  explicit fileReader(std::unique_ptr<readOnlyFile> f) : f_(std::move(f)) {}
  result<size_t> read(char* buf, size_t n) override {
    auto got = f_->readAt(at_, buf, n);
    if (got) at_ += *got;
    return got;
  }

 private:
  std::unique_ptr<readOnlyFile> f_;
  uint64_t at_ = 0;
};

// What the request's task and the reader share. The task waits while a
// few MiB are queued, so a slow reader never makes the download pile up.
struct pipeState {
  static constexpr size_t maxQueued = 4 << 20;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> pieces;
  size_t queued = 0;
  size_t frontAt = 0;
  bool headIn = false, done = false, closed = false;
  httpClientResponse head;
  std::optional<Error> err;
};

class pipeReader final : public packageStream {
 public:
  pipeReader(std::shared_ptr<pipeState> s, std::thread download) : s_(std::move(s)), download_(std::move(download)) {}
  ~pipeReader() override {
    {
      std::lock_guard lk(s_->mu);
      s_->closed = true;
      s_->cv.notify_all();
    }
    // The download stops at its next piece.
    if (download_.joinable()) download_.join();
  }
  result<size_t> read(char* buf, size_t n) override {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return !s_->pieces.empty() || s_->done; });
    if (s_->pieces.empty()) {
      if (s_->err) return fail(*s_->err);
      return size_t{0};
    }
    std::string& f = s_->pieces.front();
    size_t k = std::min(n, f.size() - s_->frontAt);
    std::memcpy(buf, f.data() + s_->frontAt, k);
    s_->frontAt += k;
    s_->queued -= k;
    if (s_->frontAt == f.size()) {
      s_->pieces.pop_front();
      s_->frontAt = 0;
    }
    s_->cv.notify_all();
    return k;
  }

 private:
  std::shared_ptr<pipeState> s_;
  std::thread download_;
};

}  // namespace

std::unique_ptr<packageStream> fileStream(std::unique_ptr<readOnlyFile> f) {
  return std::make_unique<fileReader>(std::move(f));
}

result<openedGet> openGet(getRunner run) {
  auto s = std::make_shared<pipeState>();
  std::thread download([s, run = std::move(run)] {
    httpReplySink sink;
    sink.head = [s](const httpClientResponse& h) -> result<void> {
      std::lock_guard lk(s->mu);
      s->head = h;
      s->headIn = true;
      s->cv.notify_all();
      return {};
    };
    sink.body = [s](std::string_view piece) -> result<void> {
      std::unique_lock lk(s->mu);
      s->cv.wait(lk, [&] { return s->closed || s->queued < pipeState::maxQueued; });
      if (s->closed) return fail("download closed");
      s->pieces.emplace_back(piece);
      s->queued += piece.size();
      s->cv.notify_all();
      return {};
    };
    auto r = run(sink);
    std::lock_guard lk(s->mu);
    if (!r) s->err = r.error();
    s->done = true;
    s->cv.notify_all();
  });
  std::unique_lock lk(s->mu);
  s->cv.wait(lk, [&] { return s->headIn || s->done; });
  if (!s->headIn) {
    Error e = s->err ? *s->err : Error("no answer");
    lk.unlock();
    download.join();
    return fail(e);
  }
  openedGet out;
  out.head = s->head;
  lk.unlock();
  out.body = std::make_unique<pipeReader>(s, std::move(download));
  return out;
}

}  // namespace kv
