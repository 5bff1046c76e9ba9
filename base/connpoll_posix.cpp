#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "base/connpoll.h"

namespace kv {
namespace {

class epollPoll final : public connPoll {
 public:
  epollPoll() : ep_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Level-triggered and never read: once woken, every later wait returns at once.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ok_ = ep_ >= 0 && wake_ >= 0 && ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev) == 0;
  }
  ~epollPoll() override {
    if (ep_ >= 0) ::close(ep_);
    if (wake_ >= 0) ::close(wake_);
  }
  bool ok() const { return ok_; }

  bool watch(nativeSocket s, uint64_t tag) override { return ctl(EPOLL_CTL_ADD, s, tag); }
  bool rearm(nativeSocket s, uint64_t tag) override { return ctl(EPOLL_CTL_MOD, s, tag); }
  void forget(nativeSocket s) override { ::epoll_ctl(ep_, EPOLL_CTL_DEL, static_cast<int>(s), nullptr); }

  std::optional<uint64_t> wait(int ms) override {
    epoll_event ev{};
    int n = ::epoll_wait(ep_, &ev, 1, ms);
    if (n <= 0) return std::nullopt;
    return uint64_t{ev.data.u64};
  }

  void wakeAll() override {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

 private:
  bool ctl(int op, nativeSocket s, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = tag;
    return ::epoll_ctl(ep_, op, static_cast<int>(s), &ev) == 0;
  }

  int ep_, wake_;
  bool ok_ = false;
};

}  // namespace

std::unique_ptr<connPoll> connPoll::make() {
  auto p = std::make_unique<epollPoll>();
  if (!p->ok()) return nullptr;
  return p;
}

size_t connPoll::workers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 4;
  return static_cast<size_t>(std::clamp(n, 2, 16));
}

}  // namespace kv
