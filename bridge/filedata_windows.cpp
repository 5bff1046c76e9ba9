#include "bridge/filedata_windows.h"

#include <shlobj.h>

#include <atomic>
#include <cstring>
#include <new>

#include "base/winutil.h"

namespace kv {

namespace {

FORMATETC hdropFormat() { return FORMATETC{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}; }

bool isHDrop(const FORMATETC* f) {
  return f && f->cfFormat == CF_HDROP && (f->tymed & TYMED_HGLOBAL) && f->dwAspect == DVASPECT_CONTENT;
}

class fileData final : public IDataObject {
 public:
  explicit fileData(std::vector<std::wstring> paths) : paths_(std::move(paths)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return answerQueryInterface(static_cast<IDataObject*>(this), IID_IDataObject, iid, out);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  // A fresh DROPFILES block each time: the receiver owns and frees it.
  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* f, STGMEDIUM* m) override {
    if (!m) return E_POINTER;
    if (!isHDrop(f)) return DV_E_FORMATETC;
    size_t chars = 1;
    for (const auto& p : paths_) chars += p.size() + 1;
    uniqueGlobal owned(::GlobalAlloc(GHND, sizeof(DROPFILES) + chars * sizeof(wchar_t)));
    if (!owned) return E_OUTOFMEMORY;
    auto* d = static_cast<DROPFILES*>(::GlobalLock(owned.get()));
    if (!d) return E_OUTOFMEMORY;
    HGLOBAL g = owned.release();
    d->pFiles = sizeof(DROPFILES);
    d->fWide = TRUE;
    auto* at = reinterpret_cast<wchar_t*>(reinterpret_cast<char*>(d) + sizeof(DROPFILES));
    for (const auto& p : paths_) {
      std::memcpy(at, p.c_str(), (p.size() + 1) * sizeof(wchar_t));
      at += p.size() + 1;
    }
    *at = L'\0';
    ::GlobalUnlock(g);
    m->tymed = TYMED_HGLOBAL;
    m->hGlobal = g;
    m->pUnkForRelease = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* f) override { return isHDrop(f) ? S_OK : DV_E_FORMATETC; }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
    if (out) out->ptd = nullptr;
    return DATA_S_SAMEFORMATETC;
  }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD dir, IEnumFORMATETC** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (dir != DATADIR_GET) return E_NOTIMPL;
    FORMATETC f = hdropFormat();
    return ::SHCreateStdEnumFmtEtc(1, &f, out);
  }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
    return OLE_E_ADVISENOTSUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

 private:
  ~fileData() = default;
  std::atomic<ULONG> refs_{1};
  std::vector<std::wstring> paths_;
};

}  // namespace

HRESULT newFileDataObject(const std::vector<std::wstring>& paths, IDataObject** out) {
  if (!out) return E_POINTER;
  *out = new (std::nothrow) fileData(paths);
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace kv
