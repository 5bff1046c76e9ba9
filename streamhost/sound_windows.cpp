#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <tlhelp32.h>

#include <atomic>

#include "base/ascii.h"
#include "base/text.h"
#include "base/winutil.h"
#include "streamhost/sound.h"

namespace kv {

namespace {

constexpr REFERENCE_TIME bufferTime = 2000000;  // 200 ms in 100-ns units
constexpr DWORD programFlags = 0x88060000;      // loopback, event callback, PCM conversion, good rate conversion

// COM for the multithreaded apartment on the capturing thread, for as long
// as the thread lives.
void comOnThisThread() { thread_local comApartment a(COINIT_MULTITHREADED); }

Error comFail(std::string_view step, HRESULT hr) { return Error(hrErr(step, static_cast<uint32_t>(hr))); }

class wasapiCapture final : public soundCapture {
 public:
  ~wasapiCapture() override {
    if (started) client->Stop();
    mix.reset();
    capture.reset();
    event.reset();
    client.reset();
    device.reset();
    devices.reset();
    activation.reset();
  }

  result<std::optional<packet>> next() override {
    UINT32 waiting = 0;
    if (HRESULT hr = capture->GetNextPacketSize(&waiting); FAILED(hr)) return fail(comFail(lostStep, hr));
    if (waiting == 0) return std::optional<packet>();
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    if (HRESULT hr = capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr); FAILED(hr)) {
      return fail(comFail("get buffer", hr));
    }
    packet p;
    p.frames = frames;
    const size_t bytes = size_t(frames) * block;
    if (bytes != 0 && !(flags & AUDCLNT_BUFFERFLAGS_SILENT) && data)
      p.data.assign(reinterpret_cast<char*>(data), bytes);
    capture->ReleaseBuffer(frames);
    return std::optional<packet>(std::move(p));
  }

  void waitData(std::chrono::milliseconds d) override {
    if (event) WaitForSingleObject(event.get(), static_cast<DWORD>(d.count()));
  }

  comPtr<IActivateAudioInterfaceAsyncOperation> activation;
  comPtr<IMMDeviceEnumerator> devices;
  comPtr<IMMDevice> device;
  comPtr<IAudioClient> client;
  comPtr<IAudioCaptureClient> capture;
  coTaskPtr<WAVEFORMATEX> mix;
  uniqueHandle event;
  bool started = false;
  size_t block = 4;
  const char* lostStep = "device lost";
};

// The system calls this when a program's capture is ready. It is reference
// counted for real, so the system may hold it (and read its parameters)
// after our wait gave up.
class activationDone final : public IActivateAudioInterfaceCompletionHandler, public IAgileObject {
 public:
  explicit activationDone(uint32_t pid) : ready_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    args_.pid = pid;
    pv_.vt = VT_BLOB;
    pv_.blob.cbSize = sizeof args_;
    pv_.blob.pBlobData = reinterpret_cast<BYTE*>(&args_);
  }
  HANDLE ready() const { return ready_.get(); }
  PROPVARIANT* params() { return &pv_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IActivateAudioInterfaceCompletionHandler)) {
      *out = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
    } else if (iid == __uuidof(IAgileObject)) {
      *out = static_cast<IAgileObject*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation*) override {
    SetEvent(ready_.get());
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  uniqueHandle ready_;
  // Process loopback of pid and its children.
  struct {
    uint32_t type = 1, pid = 0, mode = 0;
  } args_;
  PROPVARIANT pv_{};
};

using activateFn = HRESULT(WINAPI*)(LPCWSTR, REFIID, PROPVARIANT*, IActivateAudioInterfaceCompletionHandler*,
                                    IActivateAudioInterfaceAsyncOperation**);

activateFn activateAsync() {
  static activateFn fn = [] {
    HMODULE m = systemLibrary(L"mmdevapi.dll");
    return m ? reinterpret_cast<activateFn>(reinterpret_cast<void*>(GetProcAddress(m, "ActivateAudioInterfaceAsync")))
             : nullptr;
  }();
  return fn;
}

class windowsSound final : public soundSystem {
 public:
  bool present() override { return true; }

  result<std::unique_ptr<soundCapture>> wholePC(mixFormat& format) override {
    comOnThisThread();
    auto c = std::make_unique<wasapiCapture>();
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                  c->devices.putVoid());
    if (FAILED(hr) || !c->devices) return fail(comFail("device enumerator", hr));
    hr = c->devices->GetDefaultAudioEndpoint(eRender, eConsole, c->device.put());
    if (FAILED(hr) || !c->device) return fail(comFail("no output device", hr));
    hr = c->device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, c->client.putVoid());
    if (FAILED(hr) || !c->client) return fail(comFail("activate", hr));
    hr = c->client->GetMixFormat(c->mix.put());
    if (FAILED(hr) || !c->mix) return fail(comFail("mix format", hr));
    const WAVEFORMATEX& m = *c->mix.get();
    format = mixFormat{m.nSamplesPerSec, m.nChannels, m.nBlockAlign, m.wBitsPerSample};
    if (!mixFormatUsable(format)) return fail("unsupported mix format");
    c->block = m.nBlockAlign;
    hr = c->client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, bufferTime, 0, c->mix.get(),
                               nullptr);
    if (FAILED(hr)) return fail(comFail("initialize", hr));
    return start(std::move(c));
  }

  result<std::unique_ptr<soundCapture>> program(uint32_t pid, std::stop_token done) override {
    comOnThisThread();
    activateFn activate = activateAsync();
    if (!activate) return fail(errProcessLoopbackUnsupported);
    auto handler = comPtr<activationDone>::attach(new activationDone(pid));
    auto c = std::make_unique<wasapiCapture>();
    c->lostStep = "capture lost";
    HRESULT hr = activate(L"VAD\\Process_Loopback", __uuidof(IAudioClient), handler->params(), handler.get(),
                          c->activation.put());
    if (FAILED(hr) || !c->activation) return fail(errProcessLoopbackUnsupported);
    // Wait for the activation (at most 5 s); the handler keeps its
    // parameters alive for as long as the system holds it.
    DWORD waited = 0;
    while (WaitForSingleObject(handler->ready(), 50) == WAIT_TIMEOUT) {
      if (done.stop_requested()) return std::unique_ptr<soundCapture>();
      if ((waited += 50) >= 5000) return fail("activation timed out");
    }
    HRESULT activated = E_FAIL;
    comPtr<IUnknown> unk;
    hr = c->activation->GetActivateResult(&activated, unk.put());
    if (FAILED(hr) || FAILED(activated) || !unk) {
      return fail(comFail("process loopback activate", FAILED(activated) ? activated : hr));
    }
    hr = unk.as(__uuidof(IAudioClient), c->client);
    if (FAILED(hr) || !c->client) return fail(comFail("process loopback activate", hr));
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 2;
    f.nSamplesPerSec = 48000;
    f.nAvgBytesPerSec = 48000 * 4;
    f.nBlockAlign = 4;
    f.wBitsPerSample = 16;
    hr = c->client->Initialize(AUDCLNT_SHAREMODE_SHARED, programFlags, bufferTime, 0, &f, nullptr);
    if (FAILED(hr)) return fail(comFail("process loopback initialize", hr));
    c->event.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!c->event) return fail(lastErr("event"));
    hr = c->client->SetEventHandle(c->event.get());
    if (FAILED(hr)) return fail(comFail("event handle", hr));
    return start(std::move(c));
  }

  std::vector<soundProcess> processes() override {
    std::vector<soundProcess> out;
    uniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) return out;
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    for (BOOL ok = Process32FirstW(snap.get(), &pe); ok; ok = Process32NextW(snap.get(), &pe)) {
      out.push_back({pe.th32ProcessID, pe.th32ParentProcessID, asciiLower(narrow(std::wstring_view(pe.szExeFile)))});
    }
    return out;
  }

 private:
  static result<std::unique_ptr<soundCapture>> start(std::unique_ptr<wasapiCapture> c) {
    HRESULT hr = c->client->GetService(__uuidof(IAudioCaptureClient), c->capture.putVoid());
    if (FAILED(hr) || !c->capture) return fail(comFail("capture service", hr));
    hr = c->client->Start();
    if (FAILED(hr)) return fail(comFail("start", hr));
    c->started = true;
    return std::unique_ptr<soundCapture>(std::move(c));
  }
};

}  // namespace

std::unique_ptr<soundSystem> systemSound() { return std::make_unique<windowsSound>(); }

}  // namespace kv
