#include <mutex>
#include <system_error>

#include "base/files.h"
#include "base/files_sys.h"
#include "base/text.h"
#include "base/winutil.h"

namespace kv {

namespace {

Error fileErr(std::string_view step, const std::filesystem::path& p, DWORD code) {
  return Error(std::string(step) + " " + narrow(std::wstring_view(p.native())) + ": " + winErr(code));
}

result<void> writeAll(HANDLE h, const std::filesystem::path& p, std::string_view bytes, DWORD* code = nullptr) {
  for (std::size_t at = 0; at < bytes.size();) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - at, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data() + at, chunk, &n, nullptr)) {
      DWORD err = ::GetLastError();
      if (code) *code = err;
      return std::unexpected(fileErr("write", p, err));
    }
    at += n;
  }
  return {};
}

// Opens for writing, truncating an existing file (which keeps its identity).
result<uniqueHandle> createForWrite(const std::filesystem::path& p) {
  uniqueHandle h(
      ::CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::unexpected(fileErr("write", p, ::GetLastError()));
  return h;
}

}  // namespace

result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned) {
  // One fixed temporary name per file: two writers at once would mix their bytes.
  static std::mutex writers;
  std::lock_guard lock(writers);
  std::filesystem::path tmp = path;
  tmp += L".tmp";
  auto failed = [&](const Error& e, DWORD code) {
    return std::unexpected(saveFailed(path, e.msg, code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL));
  };
  // Stopped by the test seam: left as a kill would leave it.
  auto stopped = [] { return std::unexpected(Error(notSavedText)); };
  {
    uniqueHandle h(::CreateFileW(tmp.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
      DWORD code = ::GetLastError();
      return failed(fileErr("write", tmp, code), code);
    }
    DWORD code = 0;
    auto w = writeAll(h.get(), tmp, bytes, &code);
    if (w && writeStopsAfter(path, writeStep::written)) return stopped();
    if (w && !::FlushFileBuffers(h.get())) {
      code = ::GetLastError();
      w = std::unexpected(fileErr("flush", tmp, code));
    }
    if (!w) {
      h.reset();
      ::DeleteFileW(tmp.c_str());
      return failed(w.error(), code);
    }
    if (writeStopsAfter(path, writeStep::flushed)) return stopped();
  }
  if (!::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD code = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    return failed(fileErr("replace", path, code), code);
  }
  // The rename was written through: the folder needs no flush of its own.
  if (writeStopsAfter(path, writeStep::renamed)) return stopped();
  if (writeStopsAfter(path, writeStep::folderFlushed)) return stopped();
  return {};
}

result<void> writeFilePrivate(const std::filesystem::path& path, std::string_view bytes) {
  auto h = createForWrite(path);
  if (!h) return std::unexpected(h.error());
  return writeAll(h->get(), path, bytes);
}

result<void> appendFilePrivate(const std::filesystem::path& path, std::string_view bytes) {
  uniqueHandle h(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::unexpected(fileErr("append", path, ::GetLastError()));
  return writeAll(h.get(), path, bytes);
}

result<std::string> readFile(const std::filesystem::path& path, std::size_t maxBytes) {
  uniqueHandle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::unexpected(fileErr("read", path, ::GetLastError()));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr))
      return std::unexpected(fileErr("read", path, ::GetLastError()));
    if (n == 0) return out;
    if (out.size() + n > maxBytes) {
      return fail("read " + narrow(std::wstring_view(path.native())) + ": larger than " + std::to_string(maxBytes) +
                  " bytes");
    }
    out.append(buf, n);
  }
}

result<void> makePrivateDir(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec || !std::filesystem::is_directory(path, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return fail("create folder " + narrow(std::wstring_view(path.native())) + ": " + ec.message());
  }
  return {};
}

result<void> replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail("rename " + narrow(std::wstring_view(from.native())) + " " + narrow(std::wstring_view(to.native())) +
                ": Windows error " + std::to_string(::GetLastError()));
  return {};
}

}  // namespace kv
