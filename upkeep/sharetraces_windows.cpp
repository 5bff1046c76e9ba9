#include <windows.h>
#include <lm.h>
#include <netfw.h>
#include <oleauto.h>

#include "base/scope.h"
#include "base/winutil.h"
#include "upkeep/sharetraces.h"

namespace kv {

namespace {

void freeNetBuffer(BYTE* p) { ::NetApiBufferFree(p); }
using netBuffer = uniqueResource<BYTE*, nullTraits<BYTE*, freeNetBuffer>>;
void freeBstr(BSTR s) { ::SysFreeString(s); }
using uniqueBstr = uniqueResource<BSTR, nullTraits<BSTR, freeBstr>>;

std::unexpected<Error> failHr(std::string_view step, HRESULT hr) {
  return fail(hrErr(step, static_cast<uint32_t>(hr)));
}

}  // namespace

result<bool> sharingAccountExists() {
  netBuffer info;
  NET_API_STATUS st = ::NetUserGetInfo(nullptr, L"tesmora", 0, info.put());
  if (st == NERR_Success) return true;
  if (st == NERR_UserNotFound) return false;
  return fail("NetUserGetInfo: " + winErr(st));
}

result<bool> sharingFirewallGroupExists() {
  comApartment com(COINIT_APARTMENTTHREADED);
  if (!com.usable()) return failHr("CoInitializeEx", com.code());
  comPtr<INetFwPolicy2> policy;
  if (HRESULT hr = ::CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwPolicy2),
                                      policy.putVoid());
      FAILED(hr))
    return failHr("CoCreateInstance NetFwPolicy2", hr);
  comPtr<INetFwRules> rules;
  if (HRESULT hr = policy->get_Rules(rules.put()); FAILED(hr)) return failHr("INetFwPolicy2::get_Rules", hr);
  comPtr<IUnknown> unk;
  if (HRESULT hr = rules->get__NewEnum(unk.put()); FAILED(hr)) return failHr("INetFwRules::get__NewEnum", hr);
  comPtr<IEnumVARIANT> items;
  if (HRESULT hr = unk.as(__uuidof(IEnumVARIANT), items); FAILED(hr)) return failHr("QueryInterface IEnumVARIANT", hr);
  for (;;) {
    VARIANT v;
    ::VariantInit(&v);
    ULONG got = 0;
    HRESULT hr = items->Next(1, &v, &got);
    if (FAILED(hr)) return failHr("IEnumVARIANT::Next", hr);
    if (hr != S_OK || got == 0) return false;
    scopeExit clear([&v] { ::VariantClear(&v); });
    if (v.vt != VT_DISPATCH || !v.pdispVal) continue;
    comPtr<INetFwRule> rule;
    if (FAILED(v.pdispVal->QueryInterface(__uuidof(INetFwRule), rule.putVoid()))) continue;
    uniqueBstr group;
    if (FAILED(rule->get_Grouping(group.put())) || !group) continue;
    if (std::wstring_view(group.get(), ::SysStringLen(group.get())) == L"Tesmora") return true;
  }
}

}  // namespace kv
