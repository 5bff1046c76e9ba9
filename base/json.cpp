#include "base/json.h"

#include <cmath>
#include <cstdint>

namespace kv {

result<json> parseJSON(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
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

}  // namespace kv
