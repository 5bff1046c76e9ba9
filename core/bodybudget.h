// Memory for request bodies that must be read before their signature can be
// checked (messages, pictures, pushed self-descriptions). Anyone on the
// network can send one, so they share one budget for the whole process, and
// no address may hold more than one large one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"

namespace kv {

class bodyBudget {
 public:
  struct limits {
    std::size_t total = std::size_t(128) << 20;
    // Addresses that are not the Mac's may take this much of it in all, so
    // a flood leaves the Mac room for its own.
    std::size_t others = std::size_t(96) << 20;
    // Bodies above this count as large: one at a time per address.
    std::size_t large = std::size_t(1) << 20;
  };
  bodyBudget() = default;
  explicit bodyBudget(limits l) : l_(l) {}

  // Memory held for one body; given back when it goes.
  class ticket {
   public:
    ticket() = default;
    ticket(ticket&& o) noexcept { *this = std::move(o); }
    ticket& operator=(ticket&& o) noexcept;
    ~ticket() { release(); }
    void release();

   private:
    friend class bodyBudget;
    bodyBudget* b_ = nullptr;
    std::string from_;
    std::size_t bytes_ = 0;
    bool others_ = false;
  };

  // Room for a body of up to bytes from the address from; nothing when the
  // budget or the address's share is used up.
  std::optional<ticket> take(const std::string& from, std::size_t bytes, bool preferred);
  std::size_t held() const;

 private:
  void giveBack(const std::string& from, std::size_t bytes, bool others);
  limits l_;
  mutable std::mutex mu_;
  std::size_t held_ = 0, othersHeld_ = 0;
  std::map<std::string, int, std::less<>> large_;  // large bodies in flight, by address
};

// The one budget of the peer server's unsigned-yet bodies.
bodyBudget& unverifiedBodies();

// How long such a body may take to arrive: a base allowance and a second for
// every 256 KiB, far less than a signed upload is given.
std::chrono::milliseconds unverifiedBodyAllowance(std::uint64_t bytes);

// Why readUnverified gave no body.
enum class unreadBody { refused, busy, failed };

struct unverifiedRead {
  std::optional<std::string> body;
  unreadBody why = unreadBody::failed;
  bodyBudget::ticket held;  // keep until the signature has been checked
};

// Reads the body of a request whose signature covers it, at most limit
// bytes, unless its headers already fail: X-TQ-TS missing or outside window
// seconds of now (the bound itself passes when inclusive), or X-TQ-Sig not 64
// lower-case hex digits (refused). Then it needs room in the budget (busy)
// and must arrive within unverifiedBodyAllowance of its length.
unverifiedRead readUnverified(httpExchange& ex, const httpRequest& req, const std::string& origin, bool preferred,
                              std::size_t limit, long long now, long long window, bool inclusive);

// The answer for a body that was not read: 401 "unauthorized" or 503 "busy".
httpResponse unreadAnswer(unreadBody why);

}  // namespace kv
