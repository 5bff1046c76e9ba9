#include "appwindows/catalogservice.h"

namespace kv {

result<json> appCatalogService::runningApps() {
  json out = json::array();
  for (const auto& a : catalog_.runningApps()) out.push_back(runningAppJSON(a));
  return out;
}

result<json> appCatalogService::startApps() {
  auto list = start_.startApps();
  if (!list) return json(nullptr);
  json out = json::array();
  for (const auto& a : *list) out.push_back(startAppJSON(a));
  return out;
}

result<json> appCatalogService::trayApps() {
  auto list = start_.trayApps();
  if (list.empty()) return json(nullptr);
  json out = json::array();
  for (const auto& a : list) out.push_back(trayAppJSON(a));
  return out;
}

}  // namespace kv
