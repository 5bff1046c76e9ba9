#include <windows.h>

#include <cstring>
#include <vector>

#include "base/logonce.h"
#include "base/registry.h"
#include "base/text.h"
#include "base/winutil.h"

namespace kv {
namespace {

Error regErr(std::string_view step, const std::string& key, LONG rc) {
  return Error(std::string(step) + " " + key + ": " + winErr(static_cast<DWORD>(rc)));
}

// A key or value that is not there (a missing key on the way included).
bool missing(LONG rc) { return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND; }

// One value's type and bytes.
struct rawValue {
  DWORD type = 0;
  std::vector<BYTE> data;
};

// The value; nothing when the key or value is missing; an error when the
// system refused to open the key or read the value.
result<std::optional<rawValue>> queryValue(const std::string& key, const std::string& name) {
  uniqueHKey k;
  LONG rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, KEY_QUERY_VALUE, k.put());
  if (missing(rc)) return std::nullopt;
  if (rc != ERROR_SUCCESS) return fail(regErr("RegOpenKeyEx", key, rc));
  std::wstring w = widen(name);
  for (int tries = 0; tries < 4; tries++) {
    DWORD type = 0, size = 0;
    rc = ::RegQueryValueExW(k.get(), w.c_str(), nullptr, &type, nullptr, &size);
    if (missing(rc)) return std::nullopt;
    if (rc != ERROR_SUCCESS) return fail(regErr("RegQueryValueEx", key + "\\" + name, rc));
    rawValue v;
    v.data.resize(size + sizeof(wchar_t));
    DWORD got = size;
    rc = ::RegQueryValueExW(k.get(), w.c_str(), nullptr, &v.type, v.data.data(), &got);
    if (rc == ERROR_MORE_DATA) continue;  // it grew between the two calls
    if (missing(rc)) return std::nullopt;
    if (rc != ERROR_SUCCESS) return fail(regErr("RegQueryValueEx", key + "\\" + name, rc));
    v.data.resize(got);
    return v;
  }
  return fail(regErr("RegQueryValueEx", key + "\\" + name, ERROR_MORE_DATA));
}

// The value for a reader, whose answer for a value it cannot read is
// nothing: the failure goes to the log once.
std::optional<rawValue> readValue(const std::string& key, const std::string& name) {
  auto v = queryValue(key, name);
  if (!v) {
    logOnce("registry", v.error());
    return std::nullopt;
  }
  return std::move(*v);
}

result<void> setValue(const std::string& key, const std::string& name, DWORD type, const BYTE* data, DWORD size) {
  uniqueHKey k;
  LONG rc =
      ::RegCreateKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, k.put(), nullptr);
  if (rc != ERROR_SUCCESS) return fail(regErr("RegCreateKeyEx", key, rc));
  rc = ::RegSetValueExW(k.get(), widen(name).c_str(), 0, type, data, size);
  if (rc != ERROR_SUCCESS) return fail(regErr("RegSetValueEx", key + "\\" + name, rc));
  return {};
}

class winRegistry final : public registry {
 public:
  std::optional<std::string> readString(const std::string& key, const std::string& name) override {
    auto v = readValue(key, name);
    if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return std::nullopt;
    std::wstring_view w(reinterpret_cast<const wchar_t*>(v->data.data()), v->data.size() / sizeof(wchar_t));
    while (!w.empty() && w.back() == L'\0') w.remove_suffix(1);
    return narrow(w);
  }

  std::optional<uint32_t> readDword(const std::string& key, const std::string& name) override {
    auto v = readValue(key, name);
    if (!v || v->type != REG_DWORD || v->data.size() != sizeof(DWORD)) return std::nullopt;
    DWORD d = 0;
    std::memcpy(&d, v->data.data(), sizeof d);
    return d;
  }

  std::optional<std::string> readBinary(const std::string& key, const std::string& name) override {
    auto v = readValue(key, name);
    if (!v || v->type != REG_BINARY) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(v->data.data()), v->data.size());
  }

  bool keyExists(const std::string& key) override {
    uniqueHKey k;
    LONG rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, KEY_READ, k.put());
    if (rc != ERROR_SUCCESS && !missing(rc)) logOnce("registry", regErr("RegOpenKeyEx", key, rc));
    return rc == ERROR_SUCCESS;
  }

  result<void> writeString(const std::string& key, const std::string& name, const std::string& value) override {
    std::wstring w = widen(value);
    return setValue(key, name, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                    static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
  }

  result<void> writeDword(const std::string& key, const std::string& name, uint32_t value) override {
    DWORD d = value;
    return setValue(key, name, REG_DWORD, reinterpret_cast<const BYTE*>(&d), sizeof d);
  }

  result<void> writeBinary(const std::string& key, const std::string& name, const std::string& bytes) override {
    return setValue(key, name, REG_BINARY, reinterpret_cast<const BYTE*>(bytes.data()),
                    static_cast<DWORD>(bytes.size()));
  }

  result<void> deleteValue(const std::string& key, const std::string& name) override {
    uniqueHKey k;
    LONG rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, KEY_SET_VALUE, k.put());
    if (rc == ERROR_FILE_NOT_FOUND) return {};
    if (rc != ERROR_SUCCESS) return fail(regErr("RegOpenKeyEx", key, rc));
    rc = ::RegDeleteValueW(k.get(), widen(name).c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return fail(regErr("RegDeleteValue", key + "\\" + name, rc));
    return {};
  }

  result<void> deleteKey(const std::string& key) override {
    LONG rc = ::RegDeleteTreeW(HKEY_CURRENT_USER, widen(key).c_str());
    if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) {
      rc = ::RegDeleteKeyW(HKEY_CURRENT_USER, widen(key).c_str());
      if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return {};
    }
    return fail(regErr("RegDeleteTree", key, rc));
  }
};

}  // namespace

std::shared_ptr<registry> userRegistry() { return std::make_shared<winRegistry>(); }

}  // namespace kv
