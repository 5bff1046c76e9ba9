// The remote routes of Mac windows and Mac apps shown on this PC.
#include "panel/remote_ui.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "core/app.h"
#include "core/sign.h"
#include "panel/remote_reply.h"

namespace kv {

namespace {

const char* const notReady = "The Mac connection isn’t ready";

struct macWindow {
  uint32_t id = 0;
  std::string app, title, icon;
};

// {"windows": [{"id", "app", "title", "icon"}]}; nothing when any part is
// not of its type.
std::optional<std::vector<macWindow>> readMacWindows(std::string_view text) {
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto list = j->find("windows");
  if (list == j->end() || list->is_null()) return std::vector<macWindow>{};
  if (!list->is_array()) return std::nullopt;
  std::vector<macWindow> out;
  for (auto& e : *list) {
    if (!e.is_object()) return std::nullopt;
    macWindow w;
    if (auto id = e.find("id"); id != e.end() && !id->is_null()) {
      if (!id->is_number_integer() || id->get<long long>() < 0 ||
          id->get<long long>() > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
      w.id = static_cast<uint32_t>(id->get<long long>());
    }
    for (auto [key, field] : {std::pair{"app", &w.app}, std::pair{"title", &w.title}, std::pair{"icon", &w.icon}}) {
      auto it = e.find(key);
      if (it == e.end() || it->is_null()) continue;
      if (!it->is_string()) return std::nullopt;
      *field = it->get<std::string>();
    }
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace

result<std::string> remoteUI::sealedFromMac(const std::string& kind, const valuesFor& values, const char* field,
                                            const char* readErr, const char* verifyErr) {
  const appSnapshot now = app_.snapshot();
  if (!macConnectionReady(now)) return fail(notReady);
  const std::string& key = now.cfg.pairKey;
  auto reply = app_.requestPeer(kind, values(key), true);
  if (!reply) return fail(reply.error());
  auto sealed = textField(*reply, field);
  if (!sealed) return fail(readErr);
  auto opened = unseal(key, *sealed);
  if (!opened) return fail(verifyErr);
  return std::move(*opened);
}

result<std::string> remoteUI::uiMacWindows(const actionValues&) {
  return sealedFromMac(
      "macWindowCatalog", [](const std::string&) { return json::object(); }, "catalog",
      "Couldn’t read the Mac window list", "Couldn’t verify the Mac window list");
}

result<std::string> remoteUI::uiMacApps(const actionValues& v) {
  json values{{"full", valueOf(v, "full") == "1" ? "1" : "0"}};
  return sealedFromMac(
      "macApps", [&](const std::string&) { return values; }, "apps", "Couldn’t read the Mac app list",
      "Couldn’t verify the Mac app list");
}

result<std::string> remoteUI::uiMacAppOpen(const actionValues& v) {
  std::string path = valueOf(v, "path");
  auto opened = sealedFromMac(
      "macAppOpen",
      [&](const std::string& key) {
        return json{{"path", seal(key, path)}};
      },
      "windows", "Couldn’t read the Mac's answer", "Couldn’t verify the Mac's answer");
  if (!opened) return fail(opened.error());
  auto windows = readMacWindows(*opened);
  if (!windows || windows->empty()) return fail("The app opened on the Mac, but no window showed yet");
  int shown = 0;
  for (auto& w : *windows) {
    auto r = nb_.macViewer->openMacWindow(std::to_string(w.id), w.title.empty() ? w.app : w.title, w.app, w.icon);
    if (r || r.error().msg.find("already open") != std::string::npos) shown++;
  }
  if (shown == 0) return fail("Couldn’t show the app’s window");
  return std::to_string(shown);
}

result<std::string> remoteUI::uiMacWindowOpen(const actionValues& v) {
  auto r = nb_.macViewer->openMacWindow(valueOf(v, "id"), valueOf(v, "title"), valueOf(v, "app"), valueOf(v, "icon"));
  if (!r) return fail(r.error());
  return std::string();
}

}  // namespace kv
