// The Windows clipboard. Every access from OpenClipboard to CloseClipboard,
// global-memory locks included, happens inside one call on one thread.
#include <windows.h>

#include <cstring>
#include <thread>

#include "base/scope.h"
#include "base/winutil.h"
#include "bridge/clipboard.h"

namespace kv {

namespace {

const char* const busy = "clipboard is busy";
const char* const cantWrite = "couldn’t write to the clipboard";

// Opens the clipboard for this thread, with no owner window; another program
// may hold it for a moment, so it tries 10 times, 20 ms apart.
bool openClipboard() {
  for (int i = 0; i < 10; i++) {
    if (::OpenClipboard(nullptr)) return true;
    if (i < 9) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The number Windows gives the format "PNG"; 0 when it can't be registered.
UINT pngClipFormat() {
  static const UINT f = ::RegisterClipboardFormatW(L"PNG");
  return f;
}

// A copy of one format's memory block; nothing when the format is absent,
// its block is empty or larger than limit, or can't be locked. The caller
// has the clipboard open.
std::string clipBytes(UINT format, size_t limit) {
  HANDLE h = ::GetClipboardData(format);
  if (!h) return {};
  SIZE_T n = ::GlobalSize(h);
  if (n == 0 || n > limit) return {};
  const void* p = ::GlobalLock(h);
  if (!p) return {};
  std::string out(static_cast<const char*>(p), n);
  ::GlobalUnlock(h);
  return out;
}

// A movable global block holding a copy of the bytes; empty on failure.
uniqueGlobal globalFrom(const void* data, size_t n) {
  uniqueGlobal g(::GlobalAlloc(GMEM_MOVEABLE, n));
  if (!g) return g;
  void* p = ::GlobalLock(g.get());
  if (!p) return {};
  std::memcpy(p, data, n);
  ::GlobalUnlock(g.get());
  return g;
}

class windowsClipboard final : public clipboard {
 public:
  uint64_t sequence() override { return ::GetClipboardSequenceNumber(); }

  std::optional<std::u16string> readUnicode(size_t maxUnits) override {
    if (!openClipboard()) return std::nullopt;
    scopeExit closer([] { ::CloseClipboard(); });
    HANDLE h = ::GetClipboardData(CF_UNICODETEXT);
    if (!h) return std::nullopt;
    auto* p = static_cast<const wchar_t*>(::GlobalLock(h));
    if (!p) return std::nullopt;
    scopeExit unlock([h] { ::GlobalUnlock(h); });
    // Up to the first NUL, but never past the block: a program may leave
    // its text without one.
    const size_t room = ::GlobalSize(h) / sizeof(wchar_t);
    size_t len = 0;
    while (len < room && p[len] != L'\0') len++;
    if (len > maxUnits) return std::nullopt;
    return std::u16string(reinterpret_cast<const char16_t*>(p), len);
  }

  result<void> writeUnicode(std::u16string_view text) override {
    const size_t bytes = (text.size() + 1) * sizeof(char16_t);
    uniqueGlobal g(::GlobalAlloc(GMEM_MOVEABLE, bytes));
    if (!g) return fail("couldn’t allocate memory");
    void* p = ::GlobalLock(g.get());
    if (!p) return fail("couldn’t lock memory");
    std::memcpy(p, text.data(), text.size() * sizeof(char16_t));
    static_cast<char16_t*>(p)[text.size()] = u'\0';
    ::GlobalUnlock(g.get());
    if (!openClipboard()) return fail(busy);
    scopeExit closer([] { ::CloseClipboard(); });
    ::EmptyClipboard();
    if (!::SetClipboardData(CF_UNICODETEXT, g.get())) return fail(cantWrite);
    g.release();  // the clipboard owns it now
    return {};
  }

  std::optional<clipFormats> readPicture(size_t pngLimit, size_t dibLimit) override {
    UINT png = pngClipFormat();
    bool hasPNG = png != 0 && ::IsClipboardFormatAvailable(png);
    bool hasDIB = ::IsClipboardFormatAvailable(CF_DIB);
    if (!hasPNG && !hasDIB) return std::nullopt;
    if (!openClipboard()) return std::nullopt;
    scopeExit closer([] { ::CloseClipboard(); });
    clipFormats f;
    if (hasPNG) f.png = clipBytes(png, pngLimit);
    if (f.png.empty() && hasDIB) f.dib = clipBytes(CF_DIB, dibLimit);
    return f;
  }

  result<void> writePicture(std::string_view dib, std::string_view pngBytes) override {
    uniqueGlobal dibBlock = globalFrom(dib.data(), dib.size());
    if (!dibBlock) return fail("couldn’t allocate memory");
    UINT png = pngClipFormat();
    uniqueGlobal pngBlock;
    if (png != 0 && !pngBytes.empty()) pngBlock = globalFrom(pngBytes.data(), pngBytes.size());
    if (!openClipboard()) return fail(busy);
    scopeExit closer([] { ::CloseClipboard(); });
    ::EmptyClipboard();
    if (!::SetClipboardData(CF_DIB, dibBlock.get())) return fail(cantWrite);
    dibBlock.release();
    // The bitmap alone is enough; PNG is a courtesy to programs that read it.
    if (pngBlock && ::SetClipboardData(png, pngBlock.get())) pngBlock.release();
    return {};
  }
};

}  // namespace

std::shared_ptr<clipboard> systemClipboard() { return std::make_shared<windowsClipboard>(); }

}  // namespace kv
