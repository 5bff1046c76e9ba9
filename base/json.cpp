#include "base/json.h"

#include "base/ascii.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kv {
namespace {

// Builds an ordered_json from the parser's events in time linear in the
// input. The library's own builder inserts each key through the ordered
// map's linear search, so an object of n keys costs n² compares: a body of
// a few MiB from the network would hold a thread for minutes. Here keys go
// straight to the end of the object's list, and a duplicate is found
// through a hash of the keys once an object grows past a few of them (the
// later value replaces the earlier in place, as the library does).
class linearBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit linearBuilder(json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    json* v = put(json::object());
    open_.push_back({v, {}});
    return v != nullptr;
  }
  bool key(string_t& k) {
    level& l = open_.back();
    auto& obj = l.value->get_ref<json::object_t&>();
    json::object_t::Container& items = obj;
    auto found = findKey(l, items, k);
    if (found) {
      pending_ = &items[*found].second;
      *pending_ = nullptr;
      return true;
    }
    if (!l.index.empty()) l.index.emplace(hashOf(k), items.size());
    items.emplace_back(std::move(k), nullptr);
    pending_ = &items.back().second;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    json* v = put(json::array());
    open_.push_back({v, {}});
    return v != nullptr;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Up to this many keys a plain scan is cheaper than a hash.
  static constexpr std::size_t scanLimit = 16;

  struct level {
    json* value;
    // Hash of a key -> its position, once past scanLimit; the keys
    // themselves stay in the object only.
    std::unordered_multimap<std::size_t, std::size_t> index;
  };

  static std::size_t hashOf(const std::string& k) { return std::hash<std::string_view>{}(k); }

  static std::optional<std::size_t> findKey(level& l, json::object_t::Container& items, const std::string& k) {
    if (l.index.empty()) {
      for (std::size_t i = 0; i < items.size(); i++)
        if (items[i].first == k) return i;
      if (items.size() < scanLimit) return std::nullopt;
      for (std::size_t i = 0; i < items.size(); i++) l.index.emplace(hashOf(items[i].first), i);
      return std::nullopt;
    }
    auto [from, to] = l.index.equal_range(hashOf(k));
    for (auto it = from; it != to; ++it)
      if (items[it->second].first == k) return it->second;
    return std::nullopt;
  }

  template <class V>
  json* put(V&& v) {
    if (open_.empty()) {
      root_ = json(std::forward<V>(v));
      return &root_;
    }
    json* parent = open_.back().value;
    if (parent->is_array()) {
      auto& arr = parent->get_ref<json::array_t&>();
      arr.emplace_back(std::forward<V>(v));
      return &arr.back();
    }
    *pending_ = json(std::forward<V>(v));
    return pending_;
  }

  json& root_;
  std::vector<level> open_;
  json* pending_ = nullptr;
  std::string error_;
};

}  // namespace

result<json> parseJSON(std::string_view text) {
  try {
    json out;
    linearBuilder b(out);
    if (!json::sax_parse(text.begin(), text.end(), &b)) return fail(b.error());
    return out;
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}
std::string dumpJSON(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string dumpJSONIndented(const json& v) { return v.dump(2, ' ', false, json::error_handler_t::replace); }

void putOmitEmpty(json& obj, const char* key, const std::string& v) {
  if (!v.empty()) obj[key] = v;
}
void putOmitEmpty(json& obj, const char* key, long long v) {
  if (v != 0) obj[key] = v;
}
void putOmitEmpty(json& obj, const char* key, bool v) {
  if (v) obj[key] = v;
}

json::const_iterator findNoCase(const json& obj, std::string_view key) {
  if (!obj.is_object()) return obj.end();
  auto exact = obj.find(key);
  if (exact != obj.end()) return exact;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (asciiEqualNoCase(it.key(), key)) return it;
  return obj.end();
}

bool readString(const json& obj, const char* key, std::string& out) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readBool(const json& obj, const char* key, bool& out) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool readInt(const json& obj, const char* key, long long& out) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  if (it->is_number_unsigned()) {
    // Above the signed range it would wrap to a negative value.
    auto u = it->get<unsigned long long>();
    if (u > static_cast<unsigned long long>(INT64_MAX)) return false;
    out = static_cast<long long>(u);
    return true;
  }
  if (it->is_number_integer()) {
    out = it->get<long long>();
    return true;
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) {
      out = static_cast<long long>(d);
      return true;
    }
  }
  return false;
}

bool readInt(const json& obj, const char* key, int& out) {
  long long v;
  if (!readInt(obj, key, v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

std::string getString(const json& obj, const char* key) {
  std::string s;
  readString(obj, key, s);
  return s;
}

std::vector<std::string> readStrings(const json& obj, const char* key) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

bool readStringList(const json& obj, const char* key, std::vector<std::string>& out) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  if (it == obj.end() || !(it->is_null() || it->is_array())) return false;
  out = readStrings(obj, key);
  return true;
}

}  // namespace kv
