#include <windows.h>

#include <mutex>

#include "base/winutil.h"
#include "panel/notices.h"

namespace kv {

namespace {

// winsqlite3.dll is part of Windows 10 and later; its exports are the
// usual SQLite C interface, whose handles this side treats as opaque.
result<void> loadFrom(HMODULE lib, sqliteApi& api) {
  auto sym = [&](const char* n) { return reinterpret_cast<void*>(::GetProcAddress(lib, n)); };
  api.open_v2 = reinterpret_cast<decltype(api.open_v2)>(sym("sqlite3_open_v2"));
  api.close = reinterpret_cast<decltype(api.close)>(sym("sqlite3_close"));
  api.busy_timeout = reinterpret_cast<decltype(api.busy_timeout)>(sym("sqlite3_busy_timeout"));
  api.prepare_v2 = reinterpret_cast<decltype(api.prepare_v2)>(sym("sqlite3_prepare_v2"));
  api.bind_int64 = reinterpret_cast<decltype(api.bind_int64)>(sym("sqlite3_bind_int64"));
  api.step = reinterpret_cast<decltype(api.step)>(sym("sqlite3_step"));
  api.column_int64 = reinterpret_cast<decltype(api.column_int64)>(sym("sqlite3_column_int64"));
  api.column_blob = reinterpret_cast<decltype(api.column_blob)>(sym("sqlite3_column_blob"));
  api.column_bytes = reinterpret_cast<decltype(api.column_bytes)>(sym("sqlite3_column_bytes"));
  api.finalize = reinterpret_cast<decltype(api.finalize)>(sym("sqlite3_finalize"));
  if (api.open_v2 && api.close && api.busy_timeout && api.prepare_v2 && api.bind_int64 && api.step &&
      api.column_int64 && api.column_blob && api.column_bytes && api.finalize)
    return {};
  return fail(lastErr("winsqlite3.dll exports"));
}

}  // namespace

result<const sqliteApi*> systemSQLite() {
  static std::mutex mu;
  static sqliteApi api{};
  static bool loaded = false;
  std::lock_guard lk(mu);
  if (loaded) return static_cast<const sqliteApi*>(&api);
  // Only the system folder is searched: a winsqlite3.dll beside us must not
  // stand in for the system's.
  uniqueModule lib(systemLibrary(L"winsqlite3.dll"));
  if (!lib) return fail(lastErr("LoadLibrary winsqlite3.dll"));
  if (auto found = loadFrom(lib.get(), api); !found) return fail(found.error());
  // Loaded for the life of the process: the table points into it.
  lib.release();
  loaded = true;
  return static_cast<const sqliteApi*>(&api);
}

}  // namespace kv
