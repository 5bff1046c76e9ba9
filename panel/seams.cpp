#include "panel/seams.h"

#include <cstdio>
#include <cstdlib>

#include "base/configdir.h"
#include "base/files.h"
#include "base/username.h"
#include "core/config.h"
#include "core/peer.h"
#include "core/secrets.h"
#include "panel/devicecontrol.h"
#include "panel/ui.h"

namespace kv {
namespace {

httpResponse notAvailableReply(httpRequest& req, httpExchange&) {
  if (req.method != "POST" || !panelHeaderOK(req)) return forbidden();
  return actionReply(fail(notAvailableYet));
}

}  // namespace

std::vector<std::string> systemPanelHost::lanAddrs() { return kv::lanAddrs(); }
std::string systemPanelHost::macZipPath(const std::string& arch) { return kv::macZipPath(arch); }
std::string systemPanelHost::currentUser() { return currentUserShort(); }
result<void> systemPanelHost::saveSecret(const std::string& text) { return kv::saveSecret(text); }
result<void> systemPanelHost::wakePeer(const std::vector<std::string>& macs) { return kv::wakePeer(macs); }
void systemPanelHost::markStoppedOnPurpose() { (void)kv::markStoppedOnPurpose(); }
void systemPanelHost::exitProcess(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

void panelBridgeNotBuilt::registerTerminal(httpServer& srv) {
  for (auto* r : {"/api/term/open", "/api/term/stream", "/api/term/input", "/api/term/close"})
    srv.handle(r, notAvailableReply);
}

void panelBridgeNotBuilt::registerFiles(httpServer& srv) {
  httpRouteOptions ro;
  ro.deferBody = true;  // the file is not wanted yet: it is never read
  for (auto* r : {"/api/send", "/api/remote/sendfile"}) srv.handle(r, notAvailableReply, ro);
}

httpResponse panelBridgeNotBuilt::clipImage(httpRequest& req, httpExchange& ex) { return notAvailableReply(req, ex); }

}  // namespace kv
