// The remote routes of Windows apps shown on the Mac, the Start menu and
// the notifications.
#include "panel/remote_ui.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "base/ascii.h"
#include "base/trim.h"
#include "core/app.h"
#include "panel/notices.h"
#include "panel/remote_reply.h"

namespace kv {

namespace {

// Objects with their keys in alphabetical order, at every depth.
json sortedKeys(const json& v) {
  if (v.is_object()) {
    std::map<std::string, const json*> keys;
    for (auto& [k, val] : v.items()) keys[k] = &val;
    json out = json::object();
    for (auto& [k, val] : keys) out[k] = sortedKeys(*val);
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (auto& e : v) out.push_back(sortedKeys(e));
    return out;
  }
  return v;
}

std::mutex& spotlightMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

json spotlightProgressJSON() {
  static const spotlightProgress progress;  // nothing on this PC writes it
  std::lock_guard lk(spotlightMu());
  json j = json::object();
  j["running"] = progress.running;
  j["done"] = progress.done;
  j["total"] = progress.total;
  j["skipped"] = progress.skipped;
  putOmitEmpty(j, "error", progress.error);
  return j;
}

// ---- Icons.

iconCache::iconCache(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

std::optional<std::string> iconCache::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return std::nullopt;
  return it->second;
}

void iconCache::put(const std::string& key, std::string png) {
  std::lock_guard lk(mu_);
  auto [it, fresh] = byKey_.insert_or_assign(key, std::move(png));
  if (!fresh) return;
  order_.push_back(key);
  while (order_.size() > limit_) {
    byKey_.erase(order_.front());
    order_.pop_front();
  }
}

std::size_t iconCache::size() const {
  std::lock_guard lk(mu_);
  return byKey_.size();
}

// ---- The routes.

result<std::string> remoteUI::uiAppAction(const actionValues& v) {
  std::string exe = asciiLower(valueOf(v, "exe"));
  std::string action = valueOf(v, "action");
  if (action == "tray") {
    startRemoteApp(app_, nb_.remoteState, nb_.apps, trayApp);
    return std::string();
  }
  auto reply = app_.requestPeer("appAction", json{{"exe", exe}, {"action", action}}, false);
  if (!reply) return fail(reply.error());
  std::string msg = looseField(*reply, "msg");
  if (action == "reveal") {
    openOnMac(app_, nb_.remoteState, nb_.apps, "explorer.exe");
    return std::string();
  }
  if (action == "kill" || action == "close")
    nb_.remoteState->editAppSet([&exe](std::string& set) { set = appSetWithout(set, exe); });
  return msg;
}

result<std::string> remoteUI::uiTrayOpen(const actionValues& v) {
  auto reply = app_.requestPeer("trayOpen", json{{"exe", valueOf(v, "exe")}}, false);
  if (!reply) return fail(reply.error());
  std::string exe = looseField(*reply, "exe");
  if (!exe.empty()) openOnMac(app_, nb_.remoteState, nb_.apps, asciiLower(exe));
  return std::string();
}

result<std::string> remoteUI::uiNotices(const actionValues&) { return noticeList(app_); }

result<std::string> remoteUI::uiNoticesPending(const actionValues&) {
  return dumpJSON(json(notices_->pendingNotices()));
}

result<std::string> remoteUI::uiSpotlight(const actionValues& v) {
  auto reply = app_.requestPeer("startapps", json::object(), true);
  if (!reply) return fail(reply.error());
  auto j = parseJSON(*reply);
  if (!j) return fail(j.error());
  if (!j->is_array() && !j->is_null()) return fail("json: cannot unmarshal the Start-menu list");
  std::string id = valueOf(v, "id");
  if (j->is_array())
    for (auto& e : *j)
      if (e.is_object() && getString(e, "id") == id) return fail(spotlightOnMac);
  return fail("The app wasn’t found in the Windows Start menu");
}

result<std::string> remoteUI::uiStartApps(const actionValues&) {
  auto reply = app_.requestPeer("startapps", json::object(), true);
  if (!reply) return fail("Couldn’t get the list");
  return std::string(trimSpace(*reply));
}

result<std::string> remoteUI::uiLaunch(const actionValues& v) {
  std::string id = valueOf(v, "id");
  auto reply = app_.requestPeer("launch", json{{"id", id}}, false);
  if (!reply) return fail("Couldn’t start");
  std::string exe = asciiLower(looseField(*reply, "exe"));
  if (exe.empty()) return std::string("Started, but its window hasn’t appeared yet");
  nb_.apps->rememberAppLabel(exe, valueOf(v, "name"), true);
  noteRecent(exe, id, app_.clock().unixSeconds(), appLabelsOf(*nb_.apps));
  openOnMac(app_, nb_.remoteState, nb_.apps, exe);
  return std::string();
}

result<std::string> remoteUI::uiApps(const actionValues&) {
  auto reply = app_.requestPeer("apps", json::object(), true);
  if (!reply) return fail("Couldn’t get the list");
  auto j = parseJSON(*reply);
  bool list = j && (j->is_null() ||
                    (j->is_array() && std::all_of(j->begin(), j->end(), [](const json& e) { return e.is_object(); })));
  if (!list) return std::string(trimSpace(*reply));
  json out = j->is_null() ? json(nullptr) : json::array();
  if (j->is_array())
    for (auto& e : *j) {
      json obj = e;
      auto ex = obj.find("exe");
      std::string exe = ex != obj.end() && ex->is_string() ? ex->get<std::string>() : std::string();
      auto nm = obj.find("name");
      if (nm != obj.end() && nm->is_string() && !nm->get<std::string>().empty())
        nb_.apps->rememberAppLabel(exe, nm->get<std::string>(), false);
      obj["label"] = plainAppLabel(canonicalRemoteApp(exe), appLabelsOf(*nb_.apps));
      out.push_back(sortedKeys(obj));
    }
  return dumpJSON(out);
}

result<std::string> remoteUI::uiRecent(const actionValues&) {
  std::lock_guard lk(recentMu());
  auto list = loadRecent();
  if (list.empty()) return std::string("null");
  json arr = json::array();
  for (auto& r : list) arr.push_back(r);
  return dumpJSON(arr);
}

result<std::string> remoteUI::uiAppIcon(const actionValues& v) {
  std::string exe = valueOf(v, "exe"), id = valueOf(v, "id");
  std::string key = exe + "|" + id;
  if (auto hit = icons_.get(key)) return std::move(*hit);
  auto reply = app_.requestPeer("icon", json{{"exe", exe}, {"id", id}}, true);
  if (!reply) return fail(reply.error());
  // An app without an icon is remembered too, so the page does not ask again.
  std::string png = looseField(*reply, "png");
  icons_.put(key, png);
  return png;
}

result<std::string> remoteUI::uiRemoteCenter(const actionValues& v) {
  startRemoteApp(app_, nb_.remoteState, nb_.apps, valueOf(v, "panel") == "notices" ? noticesApp : trayApp);
  return std::string();
}

}  // namespace kv
