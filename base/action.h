// The shape of an action route on the control panel, shared by every part
// that registers one: a handler over the posted values, answering with the
// message of a success or the error shown to the user.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/error.h"

namespace kv {

// The values of an action request: the posted JSON object's keys, each
// value that is not a text read as the empty text. A missing key reads as
// the empty text too (use valueOf).
using actionValues = std::map<std::string, std::string>;

inline std::string valueOf(const actionValues& v, const std::string& key) {
  auto it = v.find(key);
  return it == v.end() ? std::string() : it->second;
}

// One action: the message of a success, or the error shown to the user.
using actionHandler = std::function<result<std::string>(const actionValues&)>;
// Registers an action route with the panel's action rules.
using postActionFn = std::function<void(const std::string& route, actionHandler)>;

}  // namespace kv
