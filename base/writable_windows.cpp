#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "base/text.h"
#include "base/winutil.h"
#include "base/writable.h"

namespace kv {

namespace {

// Rights that let a holder change a file or what a folder holds.
constexpr ACCESS_MASK changeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                     WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

std::string sidString(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "";
  localPtr<wchar_t> owner(text);
  return narrow(std::wstring(text));
}

bool trustedSid(const std::string& sid, const std::string& userId) {
  return sid == userId || sid == "S-1-5-18" || sid == "S-1-5-32-544" ||
         sid == "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";  // TrustedInstaller
}

}  // namespace

bool othersMayChange(const std::filesystem::path& p, const std::string& userId) {
  DWORD attrs = ::GetFileAttributesW(p.wstring().c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(p.wstring().c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl, nullptr,
                              &sd) != ERROR_SUCCESS)
    return true;
  localPtr<void> sdOwner(sd);
  if (!owner || !trustedSid(sidString(owner), userId)) return true;
  if (!dacl) return true;  // no list: everyone may do everything
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return true;
    auto* h = static_cast<ACE_HEADER*>(ace);
    if (h->AceType != ACCESS_ALLOWED_ACE_TYPE || (h->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (!(a->Mask & changeRights)) continue;
    if (!trustedSid(sidString(reinterpret_cast<PSID>(&a->SidStart)), userId)) return true;
  }
  return false;
}

}  // namespace kv
