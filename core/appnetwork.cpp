#include "core/appnetwork.h"

#include "base/keepawake.h"
#include "base/net.h"
#include "core/account.h"
#include "core/peer.h"
#include "core/remote.h"

namespace kv {

namespace {

constexpr const char* networkNotBuilt = "not available on this system";

}  // namespace

result<infoResp> appNetworkNotBuilt::fetchInfo(const macSend&, const std::string&) { return fail(networkNotBuilt); }

result<helloResp> appNetworkNotBuilt::fetchHello(const std::string&, int) { return fail(networkNotBuilt); }

result<std::string> appNetworkNotBuilt::fetchMsg(const macSend&, const std::string&, const std::string&) {
  return fail(networkNotBuilt);
}

result<httpClientResponse> appNetworkNotBuilt::http(const httpClientRequest&) { return fail(networkNotBuilt); }

result<json> appNetworkNotBuilt::accountCall(const std::string&, const json&, const std::string&) {
  return fail(networkNotBuilt);
}

tsState systemAppNetwork::tailscale() { return tailscaleStatus(); }

result<infoResp> systemAppNetwork::fetchInfo(const macSend& to, const std::string& body) {
  return kv::fetchInfo(to, body);
}

result<helloResp> systemAppNetwork::fetchHello(const std::string& host, int port) { return kv::fetchHello(host, port); }

result<std::string> systemAppNetwork::fetchMsg(const macSend& to, const std::string& kind, const std::string& body) {
  return kv::fetchMsg(to, kind, body, peerReplyLimit);
}

result<httpClientResponse> systemAppNetwork::http(const httpClientRequest& req) { return httpDo(req); }

bool systemAppNetwork::tcpOpen(const std::string& host, int port, std::chrono::milliseconds limit) {
  return kv::tcpOpen(host, port, limit);
}

void systemAppNetwork::keepAwake(bool on) { kv::keepAwake(on); }

result<json> systemAppNetwork::accountCall(const std::string& path, const json& body, const std::string& token) {
  return accountPost(path, body, token);
}

bool tcpOpen(const std::string& host, int port, std::chrono::milliseconds limit) {
  if (port < 1 || port > 65535) return false;
  auto c = dialTCP(host, static_cast<uint16_t>(port), limit);
  if (!c) return false;
  (*c)->close();
  return true;
}

}  // namespace kv
