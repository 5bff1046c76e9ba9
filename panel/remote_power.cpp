// The remote routes of power, wake, the doctor and the admin input.
#include "panel/remote_ui.h"

#include "core/app.h"
#include "core/peerapi.h"

namespace kv {

namespace {

bool isPowerAction(const std::string& a) {
  for (const char* ok : {"lock", "agent", "sleep", "restart", "shutdown", "displayon", "displayoff"})
    if (a == ok) return true;
  return false;
}

}  // namespace

result<std::string> remoteUI::uiDoctor(const actionValues&) {
  auto checks = nb_.upkeep->runDoctor();
  if (!checks) return fail(checks.error());
  return dumpJSON(*checks);
}

result<std::string> remoteUI::uiRemotePower(const actionValues& v) {
  std::string action = valueOf(v, "action");
  if (!isPowerAction(action)) return fail("Unknown action");
  auto r = app_.requestPeer("power", json{{"action", action}}, true);
  if (!r && isQueued(r.error())) return std::string("The command will be sent in a few seconds");
  if (!r) return fail(r.error());
  return std::string("Command sent");
}

result<std::string> remoteUI::uiRemoteWake(const actionValues&) {
  std::vector<std::string> macs;
  if (auto peer = app_.snapshot().cfg.peer) macs = peer->macs;
  if (auto r = nb_.host->wakePeer(macs); !r) return fail(r.error());
  app_.wake();  // look for the waking Mac at once
  return std::string("Wake signal sent. It may take half a minute to start up.");
}

result<std::string> remoteUI::uiRemoteAdmin(const actionValues& v) {
  return valueOf(v, "on") == "0" ? nb_.systemHost->disableAdminInput() : nb_.systemHost->enableAdminInput();
}

}  // namespace kv
