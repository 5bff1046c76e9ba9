#include "core/handlers.h"

namespace kv {

httpResponse notImplemented() { return httpResponse::text(501, "not implemented"); }
std::unexpected<Error> notAvailable() { return fail("Not available on this PC yet"); }

const char* const virtualMemoryFixBody =
    "Step 'virtual memory'\n"
    "$cs = Get-CimInstance Win32_ComputerSystem\n"
    "Set-CimInstance -InputObject $cs -Property @{AutomaticManagedPagefile = $true}\n";

result<void> deviceService::powerAction(const std::string&) { return notAvailable(); }
result<void> deviceService::sunshineEnsure() { return notAvailable(); }
result<void> deviceService::sunshinePin(const std::string&, const std::string&) { return notAvailable(); }
result<json> deviceService::readNotices(long long, int) { return notAvailable(); }
result<json> deviceService::sampleDeviceResources() { return notAvailable(); }
result<json> deviceService::controlDeviceAudio(const std::string&) { return notAvailable(); }
result<void> deviceService::closeDeviceApplication(const std::string&, const std::string&) { return notAvailable(); }
result<json> deviceService::startupEntries() { return notAvailable(); }
result<void> deviceService::setStartup(const std::string&, const std::string&, bool) { return notAvailable(); }
result<json> deviceService::serviceEntries() { return notAvailable(); }
result<void> deviceService::openServicesApp() { return notAvailable(); }

httpResponse streamService::hStream(App&, httpRequest&, httpExchange&) { return notImplemented(); }

result<json> appWindowsService::runningApps() { return notAvailable(); }
result<std::string> appWindowsService::startAppIcon(const std::string&) { return notAvailable(); }
result<std::string> appWindowsService::appIcon(const std::string&) { return notAvailable(); }
result<std::string> appWindowsService::appAction(const std::string&, const std::string&) { return notAvailable(); }
result<json> appWindowsService::startApps() { return notAvailable(); }
result<std::string> appWindowsService::launchStartApp(const std::string&) { return notAvailable(); }
result<json> appWindowsService::trayApps() { return notAvailable(); }
result<std::string> appWindowsService::trayOpen(const std::string&) { return notAvailable(); }
result<std::string> appWindowsService::currentGame() { return notAvailable(); }

httpResponse bridgeService::hClipImage(App&, httpRequest&, httpExchange&) { return notImplemented(); }
httpResponse bridgeService::hDrop(App&, httpRequest&, httpExchange&) { return notImplemented(); }
httpResponse bridgeService::hDragOut(App&, httpRequest&, httpExchange&) { return notImplemented(); }
httpResponse bridgeService::hShell(App&, httpRequest&, httpExchange&) { return notImplemented(); }
httpResponse bridgeService::hFile(App&, httpRequest&, httpExchange&) { return notImplemented(); }
result<void> bridgeService::clipWrite(const std::string&) { return notAvailable(); }
result<std::string> bridgeService::pcOpenFile(App&, const std::string&, const std::string&, const std::string&) {
  return notAvailable();
}
result<std::string> bridgeService::pcOpenReceived(App&, const std::string&) { return notAvailable(); }
result<void> bridgeService::revealReceived(const std::string&) { return notAvailable(); }
result<json> bridgeService::desktopRef(App&) { return notAvailable(); }

httpResponse upkeepService::hUpdateArtifact(App&, httpRequest&, httpExchange&) { return notImplemented(); }
result<json> upkeepService::memoryHealth() { return notAvailable(); }
result<void> upkeepService::runElevatedNow(const std::string&) { return notAvailable(); }
result<void> upkeepService::fixVirtualMemory() { return runElevatedNow(virtualMemoryFixBody); }
result<json> upkeepService::releaseForPeer() { return notAvailable(); }

result<void> accountService::acceptHandoff(App&, const std::string&) { return notAvailable(); }

}  // namespace kv
