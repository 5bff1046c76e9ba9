/* A stand-in for the WebView2 runtime's library, for the window's tests:
   its one entry answers as KV_FAKE_WEBVIEW says, and notes what it was
   given in KV_FAKE_WEBVIEW_GOT ("join kind folder").
     refuse   the entry itself fails
     envfail  the environment comes back refused
     ctlfail  the environment is made, its controller comes back refused */
#include <windows.h>
#include <stdio.h>

typedef struct completion completion;
typedef struct {
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(completion*, REFIID, void**);
  ULONG(STDMETHODCALLTYPE* AddRef)(completion*);
  ULONG(STDMETHODCALLTYPE* Release)(completion*);
  HRESULT(STDMETHODCALLTYPE* Invoke)(completion*, HRESULT, IUnknown*);
} completionTable;
struct completion {
  const completionTable* t;
};

typedef struct environment environment;
typedef struct {
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(environment*, REFIID, void**);
  ULONG(STDMETHODCALLTYPE* AddRef)(environment*);
  ULONG(STDMETHODCALLTYPE* Release)(environment*);
  HRESULT(STDMETHODCALLTYPE* CreateController)(environment*, HWND, completion*);
} environmentTable;
struct environment {
  const environmentTable* t;
};

static HRESULT STDMETHODCALLTYPE envQuery(environment* self, REFIID iid, void** out) {
  (void)iid;
  *out = self;
  return S_OK;
}
static ULONG STDMETHODCALLTYPE envRef(environment* self) {
  (void)self;
  return 1;
}
static HRESULT STDMETHODCALLTYPE envController(environment* self, HWND parent, completion* done) {
  (void)self;
  (void)parent;
  done->t->Invoke(done, E_ACCESSDENIED, NULL);
  return S_OK;
}
static const environmentTable envTable = {envQuery, envRef, envRef, envController};
static environment env = {&envTable};

__declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(BOOL join, int kind, PCWSTR folder, void* options, completion* done) {
  (void)options;
  wchar_t got[1024];
  _snwprintf(got, 1023, L"%d %d %ls", join ? 1 : 0, kind, folder ? folder : L"(none)");
  got[1023] = 0;
  SetEnvironmentVariableW(L"KV_FAKE_WEBVIEW_GOT", got);
  char mode[32] = "";
  GetEnvironmentVariableA("KV_FAKE_WEBVIEW", mode, sizeof mode);
  if (lstrcmpA(mode, "refuse") == 0) return E_FAIL;
  if (lstrcmpA(mode, "envfail") == 0) {
    done->t->Invoke(done, E_ACCESSDENIED, NULL);
    return S_OK;
  }
  done->t->Invoke(done, S_OK, (IUnknown*)&env);
  return S_OK;
}
