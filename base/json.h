// JSON on nlohmann-json. ordered_json keeps the key order records fix.
#pragma once

#include <utility>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kv {

using json = nlohmann::ordered_json;

// Parses a JSON document; errors read as "invalid character ..." style text.
result<json> parseJSON(std::string_view text);

// Compact text of a value (no spaces), invalid UTF-8 replaced so output never fails.
std::string dumpJSON(const json& v);
// Indented with two spaces, as config files are written.
std::string dumpJSONIndented(const json& v);

// "omitempty": sets key only when the value is not empty/zero/false.
void putOmitEmpty(json& obj, const char* key, const std::string& v);
void putOmitEmpty(json& obj, const char* key, long long v);
void putOmitEmpty(json& obj, const char* key, bool v);

// The member named key in an object: the exact name first, else the first
// whose name equals key without regard to ASCII case, as files written by
// hand or by other tools may spell it; end() when there is none.
json::const_iterator findNoCase(const json& obj, std::string_view key);

// Readers that leave the target unchanged when the key is missing or of another type.
bool readString(const json& obj, const char* key, std::string& out);
bool readBool(const json& obj, const char* key, bool& out);
bool readInt(const json& obj, const char* key, long long& out);
bool readInt(const json& obj, const char* key, int& out);
std::string getString(const json& obj, const char* key);

// The texts of the array at key, other items skipped; empty when the key is
// missing or holds no array.
std::vector<std::string> readStrings(const json& obj, const char* key);
// readStrings into out for an array, null empties out, anything else (or a
// missing key) leaves it. True when out was set.
bool readStringList(const json& obj, const char* key, std::vector<std::string>& out);

}  // namespace kv
