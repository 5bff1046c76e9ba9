#include <windows.h>

#include <cstring>
#include <vector>

#include "base/registry.h"
#include "base/text.h"
#include "base/winutil.h"

namespace kv {
namespace {

Error regErr(std::string_view step, const std::string& key, LONG rc) {
  return Error(std::string(step) + " " + key + ": " + winErr(static_cast<DWORD>(rc)));
}

// One value's type and bytes; nothing when the key or value is missing.
struct rawValue {
  DWORD type = 0;
  std::vector<BYTE> data;
};

std::optional<rawValue> queryValue(const std::string& key, const std::string& name) {
  uniqueHKey k;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, KEY_QUERY_VALUE, k.put()) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring w = widen(name);
  for (int tries = 0; tries < 4; tries++) {
    DWORD type = 0, size = 0;
    if (::RegQueryValueExW(k.get(), w.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    rawValue v;
    v.data.resize(size + sizeof(wchar_t));
    DWORD got = size;
    LONG rc = ::RegQueryValueExW(k.get(), w.c_str(), nullptr, &v.type, v.data.data(), &got);
    if (rc == ERROR_MORE_DATA) continue;  // it grew between the two calls
    if (rc != ERROR_SUCCESS) return std::nullopt;
    v.data.resize(got);
    return v;
  }
  return std::nullopt;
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
    auto v = queryValue(key, name);
    if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return std::nullopt;
    std::wstring_view w(reinterpret_cast<const wchar_t*>(v->data.data()), v->data.size() / sizeof(wchar_t));
    while (!w.empty() && w.back() == L'\0') w.remove_suffix(1);
    return narrow(w);
  }

  std::optional<uint32_t> readDword(const std::string& key, const std::string& name) override {
    auto v = queryValue(key, name);
    if (!v || v->type != REG_DWORD || v->data.size() != sizeof(DWORD)) return std::nullopt;
    DWORD d = 0;
    std::memcpy(&d, v->data.data(), sizeof d);
    return d;
  }

  std::optional<std::string> readBinary(const std::string& key, const std::string& name) override {
    auto v = queryValue(key, name);
    if (!v || v->type != REG_BINARY) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(v->data.data()), v->data.size());
  }

  bool keyExists(const std::string& key) override {
    uniqueHKey k;
    return ::RegOpenKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, KEY_READ, k.put()) == ERROR_SUCCESS;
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
