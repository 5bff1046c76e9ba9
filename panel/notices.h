// Notifications both ways: the PC's own toasts read from Windows's
// notification database for the Mac, and the Mac's notifications fetched for
// the PC's panel, with a watcher that collects the ones that arrive while
// both computers are connected.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/logonce.h"
#include "base/tasks.h"

namespace kv {

class App;

struct winNotice {
  int64_t ID = 0;
  int64_t At = 0;  // Unix seconds, 0 when unknown
  std::string App;
  std::string AppName;
  std::string Title;
  std::string Body;
  bool operator==(const winNotice&) const = default;
};
void to_json(json& j, const winNotice& n);
void from_json(const json& j, winNotice& n);

// The SQLite calls the reader makes, taken from the system's own library at
// run time (winsqlite3.dll on Windows). Handles are opaque here.
struct sqliteApi {
  int (*open_v2)(const char* file, void** db, int flags, const char* vfs);
  int (*close)(void* db);
  int (*busy_timeout)(void* db, int ms);
  int (*prepare_v2)(void* db, const char* sql, int bytes, void** stmt, const char** tail);
  int (*bind_int64)(void* stmt, int index, long long value);
  int (*step)(void* stmt);
  long long (*column_int64)(void* stmt, int col);
  const void* (*column_blob)(void* stmt, int col);
  int (*column_bytes)(void* stmt, int col);
  int (*finalize)(void* stmt);
};
// The step that failed when the library cannot be loaded.
result<const sqliteApi*> systemSQLite();

// %LOCALAPPDATA%\Microsoft\Windows\Notifications\wpndatabase.db
std::filesystem::path noticeDatabasePath();

// Title and body of a toast's XML payload; nothing when it has no text.
std::optional<std::pair<std::string, std::string>> toastText(std::string_view xml);

// An app's display name from its id: a Start-menu app's name when one has
// the id (any letter case), else a name made from the id itself.
using startAppList = std::vector<std::pair<std::string, std::string>>;  // name, id
std::string noticeAppName(const std::string& id, const startAppList& startApps);

// Toasts newer than since, newest first, at most max, each with a title.
result<std::vector<winNotice>> readNoticesFrom(const sqliteApi* lib, const std::filesystem::path& db, int64_t since,
                                               int max, const std::function<std::string(const std::string&)>& appName);

// The PC's own notifications as the device status reads them.
class noticeStore {
 public:
  virtual ~noticeStore() = default;
  // Toasts newer than since, newest first, at most max, each with a title.
  virtual result<std::vector<winNotice>> readNotices(int64_t since, int max,
                                                     const std::function<std::string(const std::string&)>& appName) = 0;
};

// No notification database: "Not available on this PC yet".
class noticeStoreNotBuilt final : public noticeStore {
 public:
  result<std::vector<winNotice>> readNotices(int64_t since, int max,
                                             const std::function<std::string(const std::string&)>& appName) override;
};

// The system's notification database (noticeDatabasePath) through the
// system's SQLite; a library that cannot be loaded is logged once per cause.
class systemNoticeStore final : public noticeStore {
 public:
  result<std::vector<winNotice>> readNotices(int64_t since, int max,
                                             const std::function<std::string(const std::string&)>& appName) override;

 private:
  onceLog notes_{"notices: "};
};

// The Mac's notifications newer than since (not queued when offline).
result<std::vector<winNotice>> fetchNotices(App& app, int64_t since);
// All of them as JSON text, for the panel's notifications view.
result<std::string> noticeList(App& app);

// Collects the Mac's notifications that arrive while connected both ways.
class noticeWatcher {
 public:
  struct deps {
    // The paired Mac's id while paired, online and two-way; nothing otherwise.
    std::function<std::optional<std::string>()> activePeer{};
    std::function<result<std::vector<winNotice>>(int64_t since)> fetch{};
    Clock& clock;
  };
  explicit noticeWatcher(deps d);
  ~noticeWatcher();  // stops the task
  noticeWatcher(const noticeWatcher&) = delete;
  noticeWatcher& operator=(const noticeWatcher&) = delete;

  // Starts the task on the first call; takes the pending list.
  std::vector<winNotice> pendingNotices();
  // Takes the pending list without starting the task.
  std::vector<winNotice> takePending();
  // One pass of the task.
  void pollOnce();
  // Polls every 4 s until stopped.
  void watchNotices(std::stop_token stop);

 private:
  deps d_;
  std::mutex mu_;  // the notices lock
  int64_t highest_ = 0;
  bool firstDone_ = false;
  std::string peer_;
  std::vector<winNotice> pending_;
  std::jthread task_;
  bool started_ = false;
};

// The watcher's sources on a running App.
noticeWatcher::deps appNoticeDeps(App& app);

}  // namespace kv
