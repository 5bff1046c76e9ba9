// Errors travel beside results: a short text in the program's own words.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kv {

struct Error {
  std::string msg;
  Error() = default;
  explicit Error(std::string m) : msg(std::move(m)) {}
  explicit Error(const char* m) : msg(m) {}
  const std::string& what() const { return msg; }
  bool operator==(const Error&) const = default;
};

template <class T>
using result = std::expected<T, Error>;

// A failed result with a message.
inline std::unexpected<Error> fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }
inline std::unexpected<Error> fail(const Error& e) { return std::unexpected<Error>(e); }

// Prefixes the step that failed: wrapErr("peer server", e) -> "peer server: <e>".
inline Error wrapErr(std::string_view step, const Error& e) {
  std::string s(step);
  s += ": ";
  s += e.msg;
  return Error(std::move(s));
}

}  // namespace kv
