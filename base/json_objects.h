// Lists of records in JSON: the objects of an array, each read by the
// record's own from_json.
#pragma once

#include <vector>

#include "base/json.h"

namespace kv {

// The objects of the array at key as T, other items skipped; empty when the
// key is missing or holds no array.
template <class T>
std::vector<T> readObjects(const json& obj, const char* key) {
  std::vector<T> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (!v.is_object()) continue;
    T x;
    from_json(v, x);
    out.push_back(std::move(x));
  }
  return out;
}

// readObjects into out for an array, null empties out, anything else (or a
// missing key) leaves it. True when out was set.
template <class T>
bool readObjectList(const json& obj, const char* key, std::vector<T>& out) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  if (it == obj.end() || !(it->is_null() || it->is_array())) return false;
  out = readObjects<T>(obj, key);
  return true;
}

}  // namespace kv
