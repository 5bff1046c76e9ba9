#include <sqlite3.h>

#include "panel/notices.h"

namespace kv {

// The development build links the system's libsqlite3 directly.
result<const sqliteApi*> systemSQLite() {
  static const sqliteApi api = {
      [](const char* f, void** db, int flags, const char* vfs) {
        return sqlite3_open_v2(f, reinterpret_cast<sqlite3**>(db), flags, vfs);
      },
      [](void* db) { return sqlite3_close(static_cast<sqlite3*>(db)); },
      [](void* db, int ms) { return sqlite3_busy_timeout(static_cast<sqlite3*>(db), ms); },
      [](void* db, const char* sql, int n, void** st, const char** tail) {
        return sqlite3_prepare_v2(static_cast<sqlite3*>(db), sql, n, reinterpret_cast<sqlite3_stmt**>(st), tail);
      },
      [](void* st, int i, long long v) { return sqlite3_bind_int64(static_cast<sqlite3_stmt*>(st), i, v); },
      [](void* st) { return sqlite3_step(static_cast<sqlite3_stmt*>(st)); },
      [](void* st, int c) -> long long { return sqlite3_column_int64(static_cast<sqlite3_stmt*>(st), c); },
      [](void* st, int c) { return sqlite3_column_blob(static_cast<sqlite3_stmt*>(st), c); },
      [](void* st, int c) { return sqlite3_column_bytes(static_cast<sqlite3_stmt*>(st), c); },
      [](void* st) { return sqlite3_finalize(static_cast<sqlite3_stmt*>(st)); },
  };
  return static_cast<const sqliteApi*>(&api);
}

}  // namespace kv
