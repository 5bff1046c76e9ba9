// The Windows clipboard. Every access from OpenClipboard to CloseClipboard,
// global-memory locks included, happens inside one call on one thread.
#include <windows.h>

#include <cstring>
#include <thread>

#include "base/log.h"
#include "base/scope.h"
#include "base/winutil.h"
#include "bridge/clipboard.h"

namespace kv {

namespace {

const char* const noMemory = "couldn’t allocate memory";
const char* const noLock = "couldn’t lock memory";
const char* const busy = "clipboard is busy";
const char* const cantWrite = "couldn’t write to the clipboard";

// A failed write: the text the caller shows, and the system's step and code
// behind it, which go to the log.
struct writeFailure {
  const char* said;
  Error cause;
};
using writeResult = std::expected<void, writeFailure>;

std::unexpected<writeFailure> failWrite(const char* said, Error cause) {
  return std::unexpected(writeFailure{said, std::move(cause)});
}

result<void> reported(const writeResult& r) {
  if (r) return {};
  logf("clip: write: %s", r.error().cause.msg.c_str());
  return fail(r.error().said);
}

// Opens the clipboard for this thread, with no owner window; another program
// may hold it for a moment, so it tries 10 times, 20 ms apart. The error is
// the last try's.
result<void> openClipboard() {
  for (int i = 0;; i++) {
    if (::OpenClipboard(nullptr)) return {};
    if (i == 9) return fail(lastErr("OpenClipboard"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The number Windows gives the format "PNG"; 0 when it can't be registered.
UINT pngClipFormat() {
  static const UINT f = [] {
    UINT n = ::RegisterClipboardFormatW(L"PNG");
    if (n == 0) logf("clip: %s", lastErr("RegisterClipboardFormat PNG").msg.c_str());
    return n;
  }();
  return f;
}

// The block of a format the clipboard offers; the caller has it open.
result<HANDLE> clipData(UINT format) {
  HANDLE h = ::GetClipboardData(format);
  if (!h) return fail(lastErr("GetClipboardData"));
  return h;
}

// A copy of one offered format's memory block; empty when the block is
// empty or larger than limit. The caller has the clipboard open.
result<std::string> clipBytes(UINT format, size_t limit) {
  auto h = clipData(format);
  if (!h) return fail(h.error());
  SIZE_T n = ::GlobalSize(*h);
  if (n == 0 || n > limit) return std::string();
  const void* p = ::GlobalLock(*h);
  if (!p) return fail(lastErr("GlobalLock"));
  std::string out(static_cast<const char*>(p), n);
  ::GlobalUnlock(*h);
  return out;
}

// A movable global block holding a copy of the bytes.
writeResult globalFrom(const void* data, size_t n, uniqueGlobal& g) {
  g.reset(::GlobalAlloc(GMEM_MOVEABLE, n));
  if (!g) return failWrite(noMemory, lastErr("GlobalAlloc"));
  void* p = ::GlobalLock(g.get());
  if (!p) {
    Error e = lastErr("GlobalLock");
    g.reset();
    return failWrite(noLock, std::move(e));
  }
  std::memcpy(p, data, n);
  ::GlobalUnlock(g.get());
  return {};
}

// Opens and empties the clipboard for a write, closed when `closer` goes.
writeResult openForWrite(std::optional<scopeExit<void (*)()>>& closer) {
  if (auto o = openClipboard(); !o) return failWrite(busy, o.error());
  closer.emplace([] { ::CloseClipboard(); });
  // What follows fails on its own if this did; the log still says why.
  if (!::EmptyClipboard()) logf("clip: write: %s", lastErr("EmptyClipboard").msg.c_str());
  return {};
}

class windowsClipboard final : public clipboard {
 public:
  uint64_t sequence() override { return ::GetClipboardSequenceNumber(); }

  result<std::optional<std::u16string>> readUnicode(size_t maxUnits) override {
    if (auto o = openClipboard(); !o) return fail(o.error());
    scopeExit closer([] { ::CloseClipboard(); });
    if (!::IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::nullopt;
    auto h = clipData(CF_UNICODETEXT);
    if (!h) return fail(h.error());
    auto* p = static_cast<const wchar_t*>(::GlobalLock(*h));
    if (!p) return fail(lastErr("GlobalLock"));
    scopeExit unlock([h = *h] { ::GlobalUnlock(h); });
    // Up to the first NUL, but never past the block: a program may leave
    // its text without one.
    const size_t room = ::GlobalSize(*h) / sizeof(wchar_t);
    size_t len = 0;
    while (len < room && p[len] != L'\0') len++;
    if (len > maxUnits) return std::nullopt;
    return std::u16string(reinterpret_cast<const char16_t*>(p), len);
  }

  result<void> writeUnicode(std::u16string_view text) override { return reported(putUnicode(text)); }

  result<std::optional<clipFormats>> readPicture(size_t pngLimit, size_t dibLimit) override {
    UINT png = pngClipFormat();
    bool hasPNG = png != 0 && ::IsClipboardFormatAvailable(png);
    bool hasDIB = ::IsClipboardFormatAvailable(CF_DIB);
    if (!hasPNG && !hasDIB) return std::nullopt;
    if (auto o = openClipboard(); !o) return fail(o.error());
    scopeExit closer([] { ::CloseClipboard(); });
    clipFormats f;
    if (hasPNG) {
      auto b = clipBytes(png, pngLimit);
      // A PNG that can't be read leaves the bitmap to stand in for it.
      if (!b && !hasDIB) return fail(b.error());
      if (b) f.png = std::move(*b);
    }
    if (f.png.empty() && hasDIB) {
      auto b = clipBytes(CF_DIB, dibLimit);
      if (!b) return fail(b.error());
      f.dib = std::move(*b);
    }
    return f;
  }

  result<void> writePicture(std::string_view dib, std::string_view pngBytes) override {
    return reported(putPicture(dib, pngBytes));
  }

 private:
  static writeResult putUnicode(std::u16string_view text) {
    const size_t bytes = (text.size() + 1) * sizeof(char16_t);
    uniqueGlobal g(::GlobalAlloc(GMEM_MOVEABLE, bytes));
    if (!g) return failWrite(noMemory, lastErr("GlobalAlloc"));
    void* p = ::GlobalLock(g.get());
    if (!p) return failWrite(noLock, lastErr("GlobalLock"));
    std::memcpy(p, text.data(), text.size() * sizeof(char16_t));
    static_cast<char16_t*>(p)[text.size()] = u'\0';
    ::GlobalUnlock(g.get());
    std::optional<scopeExit<void (*)()>> closer;
    if (auto o = openForWrite(closer); !o) return o;
    if (!::SetClipboardData(CF_UNICODETEXT, g.get())) return failWrite(cantWrite, lastErr("SetClipboardData"));
    g.release();  // the clipboard owns it now
    return {};
  }

  static writeResult putPicture(std::string_view dib, std::string_view pngBytes) {
    uniqueGlobal dibBlock;
    if (auto r = globalFrom(dib.data(), dib.size(), dibBlock); !r) return failWrite(noMemory, r.error().cause);
    UINT png = pngClipFormat();
    uniqueGlobal pngBlock;
    if (png != 0 && !pngBytes.empty()) {
      if (auto r = globalFrom(pngBytes.data(), pngBytes.size(), pngBlock); !r)
        logf("clip: write PNG: %s", r.error().cause.msg.c_str());
    }
    std::optional<scopeExit<void (*)()>> closer;
    if (auto o = openForWrite(closer); !o) return o;
    if (!::SetClipboardData(CF_DIB, dibBlock.get())) return failWrite(cantWrite, lastErr("SetClipboardData CF_DIB"));
    dibBlock.release();
    // The bitmap alone is enough; PNG is a courtesy to programs that read it.
    if (pngBlock) {
      if (::SetClipboardData(png, pngBlock.get()))
        pngBlock.release();
      else
        logf("clip: write PNG: %s", lastErr("SetClipboardData PNG").msg.c_str());
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<clipboard> systemClipboard() { return std::make_shared<windowsClipboard>(); }

}  // namespace kv
