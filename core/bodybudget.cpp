#include "core/bodybudget.h"

#include <algorithm>

#include "core/sign.h"

namespace kv {

bodyBudget::ticket& bodyBudget::ticket::operator=(ticket&& o) noexcept {
  if (this != &o) {
    release();
    b_ = std::exchange(o.b_, nullptr);
    from_ = std::move(o.from_);
    bytes_ = o.bytes_;
    others_ = o.others_;
  }
  return *this;
}

void bodyBudget::ticket::release() {
  if (auto* b = std::exchange(b_, nullptr)) b->giveBack(from_, bytes_, others_);
}

std::optional<bodyBudget::ticket> bodyBudget::take(const std::string& from, std::size_t bytes, bool preferred) {
  std::lock_guard lk(mu_);
  if (bytes > l_.total - std::min(held_, l_.total)) return std::nullopt;
  if (!preferred && bytes > l_.others - std::min(othersHeld_, l_.others)) return std::nullopt;
  const bool large = bytes > l_.large;
  if (large) {
    auto it = large_.find(from);
    if (it != large_.end() && it->second > 0) return std::nullopt;
    large_[from]++;
  }
  held_ += bytes;
  if (!preferred) othersHeld_ += bytes;
  ticket t;
  t.b_ = this;
  t.from_ = large ? from : std::string();
  t.bytes_ = bytes;
  t.others_ = !preferred;
  return t;
}

void bodyBudget::giveBack(const std::string& from, std::size_t bytes, bool others) {
  std::lock_guard lk(mu_);
  held_ -= bytes;
  if (others) othersHeld_ -= bytes;
  if (bytes > l_.large)
    if (auto it = large_.find(from); it != large_.end() && --it->second <= 0) large_.erase(it);
}

std::size_t bodyBudget::held() const {
  std::lock_guard lk(mu_);
  return held_;
}

bodyBudget& unverifiedBodies() {
  static bodyBudget b;
  return b;
}

std::chrono::milliseconds unverifiedBodyAllowance(std::uint64_t bytes) {
  return std::chrono::milliseconds(10000 + std::min<std::uint64_t>(bytes, std::uint64_t(1) << 36) * 1000 / (256 << 10));
}

namespace {

bool lowerHex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

unverifiedRead readUnverified(httpExchange& ex, const httpRequest& req, const std::string& origin, bool preferred,
                              std::size_t limit, long long now, long long window, bool inclusive) {
  unverifiedRead r;
  if (!inWindow(parseTS(req.headers.get("X-TQ-TS")), now, window, inclusive) ||
      !lowerHex64(req.headers.get("X-TQ-Sig"))) {
    r.why = unreadBody::refused;
    return r;
  }
  // The declared length, when there is one and it fits; else the limit.
  std::size_t want = limit;
  if (req.headers.get("Transfer-Encoding").empty()) {
    std::string cl = req.headers.get("Content-Length");
    long long n = cl.empty() ? 0 : parseTS(cl);
    if (n >= 0 && static_cast<unsigned long long>(n) <= limit) want = static_cast<std::size_t>(n);
  }
  auto t = unverifiedBodies().take(origin, want, preferred);
  if (!t) {
    r.why = unreadBody::busy;
    return r;
  }
  r.held = std::move(*t);
  auto body = ex.readBodyWithin(limit, unverifiedBodyAllowance(want));
  if (!body) {
    r.why = unreadBody::failed;
    return r;
  }
  r.body = std::move(*body);
  return r;
}

httpResponse unreadAnswer(unreadBody why) {
  if (why == unreadBody::busy) return httpResponse::text(503, "busy");
  return httpResponse::text(401, "unauthorized");
}

}  // namespace kv
