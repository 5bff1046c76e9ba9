#include <windows.h>

#include <algorithm>
#include <filesystem>

#include "base/detached.h"
#include "base/env.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/winutil.h"
#include "panel/startup_entries.h"

namespace kv {

namespace {

HKEY rootKey(regRoot r) { return r == regRoot::currentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }
const char* rootName(regRoot r) { return r == regRoot::currentUser ? "HKCU" : "HKLM"; }

Error regErr(const char* step, regRoot root, const std::string& path, LONG rc) {
  return Error(std::string(step) + " " + rootName(root) + "\\" + path + ": " + winErr(static_cast<DWORD>(rc)));
}

// REG_SZ and REG_EXPAND_SZ data as text, without the trailing NULs.
std::string regText(const std::vector<BYTE>& data, DWORD size) {
  std::wstring_view w(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
  while (!w.empty() && w.back() == L'\0') w.remove_suffix(1);
  return narrow(w);
}

class winStartup final : public startupSystem {
 public:
  explicit winStartup(std::function<std::string(const std::string&)> describe) : describe_(std::move(describe)) {}

  result<std::optional<std::vector<runValue>>> runValues(regRoot root) override {
    uniqueHKey key;
    LONG opened = ::RegOpenKeyExW(rootKey(root), widen(runKeyPath).c_str(), 0, KEY_READ, key.put());
    if (opened == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (opened != ERROR_SUCCESS) return fail(regErr("RegOpenKeyEx", root, runKeyPath, opened));
    std::vector<runValue> out;
    for (DWORD i = 0;; i++) {
      wchar_t name[16384];
      DWORD nameLen = 16384, type = 0, size = 0;
      LONG rc = ::RegEnumValueW(key.get(), i, name, &nameLen, nullptr, &type, nullptr, &size);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) break;
      runValue v;
      v.name = narrow(std::wstring_view(name, nameLen));
      if (type == REG_SZ || type == REG_EXPAND_SZ) {
        std::vector<BYTE> data(size + sizeof(wchar_t));
        DWORD got = static_cast<DWORD>(data.size());
        if (::RegQueryValueExW(key.get(), name, nullptr, &type, data.data(), &got) == ERROR_SUCCESS)
          v.text = regText(data, got);
      }
      out.push_back(std::move(v));
    }
    return out;
  }

  result<std::optional<std::string>> binaryValue(regRoot root, const std::string& keyPath,
                                                 const std::string& name) override {
    uniqueHKey key;
    LONG rc = ::RegOpenKeyExW(rootKey(root), widen(keyPath).c_str(), 0, KEY_READ, key.put());
    if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (rc != ERROR_SUCCESS) return fail(regErr("RegOpenKeyEx", root, keyPath, rc));
    std::wstring wname = widen(name);
    DWORD type = 0, size = 0;
    rc = ::RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (rc != ERROR_SUCCESS) return fail(regErr("RegQueryValueEx", root, keyPath + "\\" + name, rc));
    std::string data(size, '\0');
    if (size) {
      rc = ::RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
      // Gone or grown between the two reads: as good as not there this time.
      if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_MORE_DATA) return std::nullopt;
      if (rc != ERROR_SUCCESS) return fail(regErr("RegQueryValueEx", root, keyPath + "\\" + name, rc));
    }
    data.resize(size);
    return std::optional<std::string>(std::move(data));
  }

  result<void> writeBinary(const std::string& keyPath, const std::string& name, const std::string& bytes) override {
    uniqueHKey key;
    // The Mac shows the system's words alone; the log has the step too.
    LONG rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, widen(keyPath).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                key.put(), nullptr);
    if (rc != ERROR_SUCCESS) {
      logf("startup entries: %s", regErr("RegCreateKeyEx", regRoot::currentUser, keyPath, rc).msg.c_str());
      return fail(winErr(static_cast<DWORD>(rc)));
    }
    rc = ::RegSetValueExW(key.get(), widen(name).c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(bytes.data()),
                          static_cast<DWORD>(bytes.size()));
    if (rc != ERROR_SUCCESS) {
      logf("startup entries: %s", regErr("RegSetValueEx", regRoot::currentUser, keyPath + "\\" + name, rc).msg.c_str());
      return fail(winErr(static_cast<DWORD>(rc)));
    }
    return {};
  }

  std::string folderPath(bool allUsers) override {
    std::string base = envOr(allUsers ? "ProgramData" : "APPDATA");
    return base + "\\Microsoft\\Windows\\Start Menu\\Programs\\Startup";
  }

  result<std::optional<std::vector<std::string>>> folderFiles(bool allUsers) override {
    std::error_code ec;
    std::string dir = folderPath(allUsers);
    std::filesystem::directory_iterator it(widen(dir), ec);
    if (ec) {
      std::error_code there;
      if (!std::filesystem::exists(widen(dir), there) && !there) return std::nullopt;
      return fail("read " + dir + ": " + ec.message());
    }
    std::vector<std::string> out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code dirEc;
      if (it->is_directory(dirEc)) continue;
      out.push_back(narrow(it->path().filename().wstring()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string runningDescription(const std::string& exe) override { return describe_ ? describe_(exe) : ""; }

  uint64_t fileTimeNow() override {
    FILETIME ft;
    ::GetSystemTimeAsFileTime(&ft);
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  }

 private:
  std::function<std::string(const std::string&)> describe_;
};

class winServices final : public serviceSystem {
 public:
  result<std::vector<serviceEntry>> services() override {
    uniqueService scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE));
    if (!scm) return fail(lastErr("OpenSCManager"));
    std::vector<serviceEntry> out;
    auto filled = enumerateGrowing([&](std::vector<unsigned char>& buf) {
      serviceEnumStep step;
      DWORD needed = 0, count = 0, resume = 0;
      out.clear();
      BOOL ok = ::EnumServicesStatusExW(scm.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buf.data(),
                                        static_cast<DWORD>(buf.size()), &needed, &count, &resume, nullptr);
      DWORD err = ok ? 0 : ::GetLastError();
      if (!ok && err == ERROR_MORE_DATA) {
        step.status = serviceEnumStep::moreData;
        step.needed = needed;
        return step;
      }
      if (!ok) {
        step.err = Error("EnumServicesStatusEx: " + winErr(err));
        return step;
      }
      auto* list = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
      for (DWORD i = 0; i < count; i++) {
        serviceEntry e;
        e.Name = list[i].lpServiceName ? narrow(std::wstring_view(list[i].lpServiceName)) : "";
        e.Display = list[i].lpDisplayName ? narrow(std::wstring_view(list[i].lpDisplayName)) : "";
        e.State = serviceStateText(list[i].ServiceStatusProcess.dwCurrentState);
        e.PID = list[i].ServiceStatusProcess.dwProcessId;
        out.push_back(std::move(e));
      }
      step.status = serviceEnumStep::ok;
      return step;
    });
    if (!filled) return fail(filled.error());
    return out;
  }

  result<void> openConsole() override {
    detachedSpec s;
    s.exe = system32Path("mmc.exe");
    s.args = {"services.msc"};
    s.hidden = false;
    return startDetached(s);
  }
};

}  // namespace

std::unique_ptr<startupSystem> systemStartup(std::function<std::string(const std::string&)> runningDescription) {
  return std::make_unique<winStartup>(std::move(runningDescription));
}

std::unique_ptr<serviceSystem> systemServices() { return std::make_unique<winServices>(); }

}  // namespace kv
