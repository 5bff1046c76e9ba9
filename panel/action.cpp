#include <sstream>

#include "base/http.h"
#include "base/json.h"
#include "panel/ui.h"

namespace kv {
namespace {

constexpr size_t actionBodyLimit = 64 * 1024;

}  // namespace

httpResponse actionReply(const result<std::string>& r) {
  json j = json::object();
  j["msg"] = r ? *r : r.error().msg;
  j["ok"] = r.has_value();
  return writeJSON(j);
}

httpResponse forbidden() { return httpResponse::text(403, "forbidden"); }

bool panelHostAllowed(std::string_view host) {
  return host.size() >= 10 && (host.substr(0, 10) == "127.0.0.1:" || host.substr(0, 10) == "localhost:");
}

actionValues decodeActionBody(std::string_view body) {
  actionValues out;
  try {
    // One JSON value is read; what follows it is not looked at.
    std::istringstream in{std::string(body)};
    json j;
    in >> j;
    if (!j.is_object()) return {};
    for (auto& [k, v] : j.items()) out[k] = v.is_string() ? v.get<std::string>() : std::string();
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

void postActionThen(httpServer& srv, const std::string& route, actionHandler h,
                    std::function<void(const result<std::string>&)> then) {
  httpRouteOptions ro;
  ro.deferBody = true;
  srv.handle(
      route,
      [h = std::move(h), then = std::move(then)](httpRequest& req, httpExchange& ex) {
        if (req.method != "POST" || !panelHeaderOK(req)) return forbidden();
        // A body over the limit is not read: the handler sees no values.
        auto body = ex.readBody(actionBodyLimit);
        auto r = h(body ? decodeActionBody(*body) : actionValues{});
        if (then) ex.afterAnswer([then, r] { then(r); });
        return actionReply(r);
      },
      ro);
}

void postAction(httpServer& srv, const std::string& route, actionHandler h) {
  postActionThen(srv, route, std::move(h), {});
}

}  // namespace kv
