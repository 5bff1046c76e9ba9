#include "core/handlers.h"

namespace kv {

httpResponse notImplemented() { return httpResponse::text(501, "not implemented"); }
std::unexpected<Error> notAvailable() { return fail("Not available on this PC yet"); }

const char* const virtualMemoryFixBody =
    "Step 'virtual memory'\n"
    "$cs = Get-CimInstance Win32_ComputerSystem\n"
    "Set-CimInstance -InputObject $cs -Property @{AutomaticManagedPagefile = $true}\n";

result<void> deviceServiceNotBuilt::powerAction(const std::string&) { return notAvailable(); }
result<void> deviceServiceNotBuilt::sunshineEnsure() { return notAvailable(); }
result<void> deviceServiceNotBuilt::sunshinePin(const std::string&, const std::string&) { return notAvailable(); }
result<json> deviceServiceNotBuilt::readNotices(long long, int) { return notAvailable(); }
result<json> deviceServiceNotBuilt::sampleDeviceResources() { return notAvailable(); }
result<json> deviceServiceNotBuilt::controlDeviceAudio(const std::string&) { return notAvailable(); }
result<void> deviceServiceNotBuilt::closeDeviceApplication(const std::string&, const std::string&) {
  return notAvailable();
}
result<json> deviceServiceNotBuilt::startupEntries() { return notAvailable(); }
result<void> deviceServiceNotBuilt::setStartup(const std::string&, const std::string&, bool) { return notAvailable(); }
result<json> deviceServiceNotBuilt::serviceEntries() { return notAvailable(); }
result<void> deviceServiceNotBuilt::openServicesApp() { return notAvailable(); }

httpResponse streamServiceNotBuilt::hStream(App&, httpRequest&, httpExchange&) { return notImplemented(); }

result<json> appWindowsServiceNotBuilt::runningApps() { return notAvailable(); }
result<std::string> appWindowsServiceNotBuilt::startAppIcon(const std::string&) { return notAvailable(); }
result<std::string> appWindowsServiceNotBuilt::appIcon(const std::string&) { return notAvailable(); }
result<std::string> appWindowsServiceNotBuilt::appAction(const std::string&, const std::string&) {
  return notAvailable();
}
result<json> appWindowsServiceNotBuilt::startApps() { return notAvailable(); }
result<std::string> appWindowsServiceNotBuilt::launchStartApp(const std::string&) { return notAvailable(); }
result<json> appWindowsServiceNotBuilt::trayApps() { return notAvailable(); }
result<std::string> appWindowsServiceNotBuilt::trayOpen(const std::string&) { return notAvailable(); }
result<std::string> appWindowsServiceNotBuilt::currentGame() { return notAvailable(); }

httpResponse bridgeServiceNotBuilt::hClipImage(App&, httpRequest&, httpExchange&) { return notImplemented(); }
httpResponse bridgeServiceNotBuilt::hDrop(App&, httpRequest&, httpExchange&) { return notImplemented(); }
httpResponse bridgeServiceNotBuilt::hDragOut(App&, httpRequest&, httpExchange&) { return notImplemented(); }
httpResponse bridgeServiceNotBuilt::hShell(App&, httpRequest&, httpExchange&) { return notImplemented(); }
httpResponse bridgeServiceNotBuilt::hFile(App&, httpRequest&, httpExchange&) { return notImplemented(); }
result<void> bridgeServiceNotBuilt::clipWrite(const std::string&) { return notAvailable(); }
result<std::string> bridgeServiceNotBuilt::pcOpenFile(App&, const std::string&, const std::string&,
                                                      const std::string&) {
  return notAvailable();
}
result<std::string> bridgeServiceNotBuilt::pcOpenReceived(App&, const std::string&) { return notAvailable(); }
result<void> bridgeServiceNotBuilt::revealReceived(const std::string&) { return notAvailable(); }
result<json> bridgeServiceNotBuilt::desktopRef(App&) { return notAvailable(); }

httpResponse upkeepServiceNotBuilt::hUpdateArtifact(App&, httpRequest&, httpExchange&) { return notImplemented(); }
result<json> upkeepServiceNotBuilt::memoryHealth() { return notAvailable(); }
result<void> upkeepServiceNotBuilt::runElevatedNow(const std::string&) { return notAvailable(); }
result<void> upkeepServiceNotBuilt::fixVirtualMemory() { return runElevatedNow(virtualMemoryFixBody); }
result<json> upkeepServiceNotBuilt::releaseForPeer() { return notAvailable(); }

result<void> accountServiceNotBuilt::acceptHandoff(App&, const std::string&) { return notAvailable(); }

}  // namespace kv
