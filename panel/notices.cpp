#include "panel/notices.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>

#include "base/ascii.h"
#include "base/env.h"
#include "base/trim.h"
#include "core/app.h"
#include "core/handlers.h"
#include "base/logonce.h"

namespace kv {

void to_json(json& j, const winNotice& n) {
  j = json{{"id", n.ID}, {"at", n.At}, {"app", n.App}, {"appName", n.AppName}, {"title", n.Title}, {"body", n.Body}};
}

void from_json(const json& j, winNotice& n) {
  long long v = 0;
  if (readInt(j, "id", v)) n.ID = v;
  if (readInt(j, "at", v)) n.At = v;
  readString(j, "app", n.App);
  readString(j, "appName", n.AppName);
  readString(j, "title", n.Title);
  readString(j, "body", n.Body);
}

std::filesystem::path noticeDatabasePath() {
  return std::filesystem::path(envOr("LOCALAPPDATA")) / "Microsoft" / "Windows" / "Notifications" / "wpndatabase.db";
}

namespace {

// A column as text; empty when null or of length 0.
std::string colText(const sqliteApi* lib, void* stmt, int col) {
  const void* p = lib->column_blob(stmt, col);
  int n = lib->column_bytes(stmt, col);
  if (!p || n <= 0) return "";
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

constexpr int sqliteOK = 0, sqliteRow = 100, sqliteOpenReadOnly = 0x00000001;

}  // namespace

std::optional<std::pair<std::string, std::string>> toastText(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return std::nullopt;
  for (auto binding : doc.document_element().child("visual").children("binding")) {
    std::vector<std::string> texts;
    for (auto t : binding.children("text")) {
      std::string s(trimSpace(t.child_value()));
      if (!s.empty()) texts.push_back(std::move(s));
    }
    if (texts.empty()) continue;
    std::string body;
    for (size_t i = 1; i < texts.size(); i++) {
      if (i > 1) body += '\n';
      body += texts[i];
    }
    return std::pair{texts[0], body};
  }
  return std::nullopt;
}

std::string noticeAppName(const std::string& id, const startAppList& startApps) {
  std::string lid = asciiLower(id);
  for (auto& [name, appId] : startApps)
    if (asciiLower(appId) == lid) return name;
  std::string s = id;
  if (auto slash = s.find_last_of("\\/"); slash != std::string::npos) s = s.substr(slash + 1);
  if (auto bang = s.find('!'); bang != std::string::npos) s = s.substr(0, bang);
  // A package family name: "Publisher.App_hash".
  if (auto us = s.find('_'); us != std::string::npos && us > 0 && s.find('.') != std::string::npos) s = s.substr(0, us);
  if (auto dot = s.rfind('.'); dot != std::string::npos && dot + 1 < s.size()) return s.substr(dot + 1);
  return s;
}

result<std::vector<winNotice>> readNoticesFrom(const sqliteApi* lib, const std::filesystem::path& db, int64_t since,
                                               int max, const std::function<std::string(const std::string&)>& appName) {
  if (!lib) return fail("Windows SQLite not found");
  void* conn = nullptr;
  std::string file = db.string();
  if (lib->open_v2(file.c_str(), &conn, sqliteOpenReadOnly, nullptr) != sqliteOK) {
    if (conn) lib->close(conn);
    return fail("couldn’t open the notification database");
  }
  lib->busy_timeout(conn, 800);
  // The bounds are bound, never written into the text.
  const char* sql =
      "SELECT n.Id, n.ArrivalTime, n.Payload, h.PrimaryId FROM Notification n "
      "JOIN NotificationHandler h ON h.RecordId = n.HandlerId "
      "WHERE n.Type = 'toast' AND n.Id > ?1 ORDER BY n.Id DESC LIMIT ?2";
  void* stmt = nullptr;
  if (lib->prepare_v2(conn, sql, -1, &stmt, nullptr) != sqliteOK || !stmt || lib->bind_int64(stmt, 1, since) != 0 ||
      lib->bind_int64(stmt, 2, max) != 0) {
    if (stmt) lib->finalize(stmt);
    lib->close(conn);
    return fail("couldn’t read the notification database");
  }
  std::vector<winNotice> out;
  while (lib->step(stmt) == sqliteRow) {
    winNotice n;
    n.ID = lib->column_int64(stmt, 0);
    long long arrival = lib->column_int64(stmt, 1);
    n.At = arrival != 0 ? (arrival - 116444736000000000LL) / 10000000LL : 0;
    n.App = colText(lib, stmt, 3);
    auto text = toastText(colText(lib, stmt, 2));
    if (!text) continue;
    n.Title = text->first;
    n.Body = text->second;
    n.AppName = appName ? appName(n.App) : n.App;
    out.push_back(std::move(n));
  }
  lib->finalize(stmt);
  lib->close(conn);
  return out;
}

result<std::vector<winNotice>> noticeStoreNotBuilt::readNotices(int64_t, int,
                                                                const std::function<std::string(const std::string&)>&) {
  return fail(deviceServiceNotBuilt().readNotices(0, 0).error());
}

result<std::vector<winNotice>> systemNoticeStore::readNotices(
    int64_t since, int max, const std::function<std::string(const std::string&)>& appName) {
  auto lib = systemSQLite();
  if (!lib) notes_.note("SQLite", lib.error());
  return readNoticesFrom(lib.value_or(nullptr), noticeDatabasePath(), since, max, appName);
}

result<std::vector<winNotice>> fetchNotices(App& app, int64_t since) {
  auto body = app.requestPeer("notices", json{{"since", std::to_string(since)}}, false);
  if (!body) return fail(body.error());
  auto j = parseJSON(*body);
  if (!j) return fail(j.error());
  std::vector<winNotice> out;
  if (j->is_null()) return out;
  if (!j->is_array()) return fail("json: cannot unmarshal into the notification list");
  for (auto& e : *j) {
    if (!e.is_object()) continue;
    out.push_back(e.get<winNotice>());
  }
  return out;
}

result<std::string> noticeList(App& app) {
  auto list = fetchNotices(app, 0);
  if (!list) return fail(list.error());
  return dumpJSON(json(*list));
}

noticeWatcher::noticeWatcher(deps d) : d_(std::move(d)) {}

noticeWatcher::~noticeWatcher() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

std::vector<winNotice> noticeWatcher::pendingNotices() {
  {
    std::lock_guard lk(mu_);
    if (!started_) {
      started_ = true;
      task_ = std::jthread([this](std::stop_token st) { watchNotices(st); });
    }
  }
  return takePending();
}

std::vector<winNotice> noticeWatcher::takePending() {
  std::lock_guard lk(mu_);
  std::vector<winNotice> out;
  out.swap(pending_);
  return out;
}

void noticeWatcher::watchNotices(std::stop_token stop) {
  do {
    pollOnce();
  } while (d_.clock.sleepFor(std::chrono::seconds(4), stop));
}

void noticeWatcher::pollOnce() {
  auto peer = d_.activePeer();
  if (!peer) return;
  int64_t since;
  {
    std::lock_guard lk(mu_);
    // Another Mac numbers its notifications its own way.
    if (*peer != peer_) {
      peer_ = *peer;
      highest_ = 0;
      firstDone_ = false;
    }
    since = highest_;
  }
  auto list = d_.fetch(since);
  if (!list) return;
  long long now = d_.clock.unixSeconds();
  std::lock_guard lk(mu_);
  if (*peer != peer_) return;  // the Mac changed while we asked
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    highest_ = std::max(highest_, it->ID);
    if (firstDone_ && now - it->At < 120) pending_.push_back(*it);
  }
  firstDone_ = true;
  if (pending_.size() > 8) pending_.erase(pending_.begin(), pending_.end() - 8);
}

noticeWatcher::deps appNoticeDeps(App& app) {
  noticeWatcher::deps d{.clock = app.clock()};
  d.activePeer = [&app]() -> std::optional<std::string> {
    const appSnapshot now = app.snapshot();
    if (!now.cfg.peer || now.mode.empty() || now.mode == "offline" || now.oneWay) return std::nullopt;
    return now.cfg.peer->id;
  };
  d.fetch = [&app](int64_t since) { return fetchNotices(app, since); };
  return d;
}

}  // namespace kv
