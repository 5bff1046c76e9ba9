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
  epollPoll()
      : ep_(::epoll_create1(EPOLL_CLOEXEC)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        nudge_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Level-triggered and never read: once woken, every later wait returns at once.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ok_ = ep_ >= 0 && wake_ >= 0 && nudge_ >= 0 && ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev) == 0;
    // One shot: one waiter gets a nudge, empties it and arms it again.
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = nudgeTag;
    ok_ = ok_ && ::epoll_ctl(ep_, EPOLL_CTL_ADD, nudge_, &ev) == 0;
  }
  ~epollPoll() override {
    for (int fd : {ep_, wake_, nudge_})
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return ok_; }

  bool watch(nativeSocket s, uint64_t tag) override { return ctl(EPOLL_CTL_ADD, s, tag); }
  bool rearm(nativeSocket s, uint64_t tag) override { return ctl(EPOLL_CTL_MOD, s, tag); }
  void forget(nativeSocket s) override { ::epoll_ctl(ep_, EPOLL_CTL_DEL, static_cast<int>(s), nullptr); }

  size_t wait(uint64_t* tags, size_t n, int ms) override {
    epoll_event evs[16];
    int got = ::epoll_wait(ep_, evs, static_cast<int>(std::min<size_t>(n, 16)), ms);
    if (got <= 0) return 0;
    for (int i = 0; i < got; i++) {
      tags[i] = evs[i].data.u64;
      if (tags[i] != nudgeTag) continue;
      uint64_t v;
      [[maybe_unused]] auto r = ::read(nudge_, &v, sizeof v);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLONESHOT;
      ev.data.u64 = nudgeTag;
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, nudge_, &ev);
    }
    return static_cast<size_t>(got);
  }

  void nudge() override {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(nudge_, &one, sizeof one);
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

  int ep_, wake_, nudge_;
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
