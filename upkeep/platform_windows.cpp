// The network-provider calls, the drive bits and the Explorer label value.
#include <windows.h>
#include <winnetwk.h>

#include "base/scope.h"
#include "base/text.h"
#include "base/winutil.h"
#include "upkeep/netdrives.h"

namespace kv {
namespace {

class systemWnetApi final : public wnetApi {
 public:
  uint32_t getConnection(const std::string& local, std::string& remote) override {
    std::wstring name = widen(local);
    std::vector<wchar_t> buf(1024);
    DWORD len = static_cast<DWORD>(buf.size());
    DWORD code = ::WNetGetConnectionW(name.c_str(), buf.data(), &len);
    if (code == NO_ERROR) remote = narrow(std::wstring_view(buf.data()));
    return code;
  }

  uint32_t logicalDrives() override { return ::GetLogicalDrives(); }

  uint32_t addConnection(const std::string& local, const std::string& remote, bool withCred, const std::string& user,
                         const std::string& pass) override {
    std::wstring l = widen(local), r = widen(remote), u = widen(user), p = widen(pass);
    NETRESOURCEW nr{};
    nr.dwType = RESOURCETYPE_DISK;
    nr.lpLocalName = l.data();
    nr.lpRemoteName = r.data();
    DWORD code = ::WNetAddConnection2W(&nr, withCred ? p.c_str() : nullptr, withCred ? u.c_str() : nullptr, 0);
    // The password's wide copy does not linger in freed memory.
    ::SecureZeroMemory(p.data(), p.size() * sizeof(wchar_t));
    return code;
  }

  uint32_t cancelConnection(const std::string& name, bool force) override {
    std::wstring n = widen(name);
    return ::WNetCancelConnection2W(n.c_str(), 0, force ? TRUE : FALSE);
  }

  std::vector<std::pair<std::string, std::string>> connections() override {
    std::vector<std::pair<std::string, std::string>> out;
    HANDLE e = nullptr;
    if (::WNetOpenEnumW(RESOURCE_CONNECTED, RESOURCETYPE_ANY, 0, nullptr, &e) != NO_ERROR) return out;
    scopeExit close([e] { ::WNetCloseEnum(e); });
    std::vector<unsigned char> buf(64 * 1024);
    for (;;) {
      DWORD count = static_cast<DWORD>(-1);
      DWORD size = static_cast<DWORD>(buf.size());
      if (::WNetEnumResourceW(e, &count, buf.data(), &size) != NO_ERROR) break;
      auto* res = reinterpret_cast<NETRESOURCEW*>(buf.data());
      for (DWORD i = 0; i < count; ++i) {
        std::string local = res[i].lpLocalName ? narrow(std::wstring_view(res[i].lpLocalName)) : "";
        std::string remote = res[i].lpRemoteName ? narrow(std::wstring_view(res[i].lpRemoteName)) : "";
        out.emplace_back(std::move(local), std::move(remote));
      }
    }
    return out;
  }

  void setMountLabel(const std::string& keyName, const std::string& label) override {
    std::wstring key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2\\" + widen(keyName);
    uniqueHKey k;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, k.put(), nullptr) !=
        ERROR_SUCCESS)
      return;
    std::wstring v = widen(label);
    ::RegSetValueExW(k.get(), L"_LabelFromReg", 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                     static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
  }
};

}  // namespace

std::shared_ptr<wnetApi> systemWnet() { return std::make_shared<systemWnetApi>(); }

std::shared_ptr<drives> systemNetDrives(std::function<std::vector<Share>()> shares) {
  return std::make_shared<netDrives>(systemWnet(), std::move(shares));
}

}  // namespace kv
