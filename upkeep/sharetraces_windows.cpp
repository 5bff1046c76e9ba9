#include <windows.h>
#include <lm.h>
#include <netfw.h>
#include <oleauto.h>

#include "base/scope.h"
#include "base/winutil.h"
#include "upkeep/sharetraces.h"

namespace kv {

bool sharingAccountExists() {
  LPBYTE info = nullptr;
  NET_API_STATUS st = ::NetUserGetInfo(nullptr, L"tesmora", 0, &info);
  if (info) ::NetApiBufferFree(info);
  return st == NERR_Success;
}

bool sharingFirewallGroupExists() {
  HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(init) && init != RPC_E_CHANGED_MODE) return false;
  scopeExit uninit([init] {
    if (SUCCEEDED(init)) ::CoUninitialize();
  });
  comPtr<INetFwPolicy2> policy;
  if (FAILED(::CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwPolicy2),
                                policy.putVoid())))
    return false;
  comPtr<INetFwRules> rules;
  if (FAILED(policy->get_Rules(rules.put()))) return false;
  comPtr<IUnknown> unk;
  if (FAILED(rules->get__NewEnum(unk.put()))) return false;
  comPtr<IEnumVARIANT> items;
  if (FAILED(unk.as(__uuidof(IEnumVARIANT), items))) return false;
  for (;;) {
    VARIANT v;
    ::VariantInit(&v);
    ULONG got = 0;
    if (items->Next(1, &v, &got) != S_OK || got == 0) return false;
    scopeExit clear([&v] { ::VariantClear(&v); });
    if (v.vt != VT_DISPATCH || !v.pdispVal) continue;
    comPtr<INetFwRule> rule;
    if (FAILED(v.pdispVal->QueryInterface(__uuidof(INetFwRule), rule.putVoid()))) continue;
    BSTR group = nullptr;
    if (FAILED(rule->get_Grouping(&group)) || !group) continue;
    bool ours = std::wstring_view(group, ::SysStringLen(group)) == L"Tesmora";
    ::SysFreeString(group);
    if (ours) return true;
  }
}

}  // namespace kv
