// What the App reaches outside the process: Tailscale's status, the peer's
// clients, TCP probes, the account service and the keep-awake request. One
// real network serves every App of the process; agent/ makes it and hands it
// in, tests hand in a fake.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "core/macsend.h"
#include "core/tailscale.h"
#include "core/wire.h"

namespace kv {

class appNetwork {
 public:
  virtual ~appNetwork() = default;
  // The Tailscale status (tailscaleStatus).
  virtual tsState tailscale() = 0;
  // Client of the peer's signed /v1/info and of its /v1/hello.
  virtual result<infoResp> fetchInfo(const macSend& to, const std::string& body) = 0;
  virtual result<helloResp> fetchHello(const std::string& host, int port) = 0;
  // One direct signed message to to.host (fetchMsg): the answer's body.
  virtual result<std::string> fetchMsg(const macSend& to, const std::string& kind, const std::string& body) = 0;
  // The short peer client (2.5 s) for the pairing request.
  virtual result<httpClientResponse> http(const httpClientRequest& req) = 0;
  // Whether a TCP connection to host:port opens within the limit.
  virtual bool tcpOpen(const std::string& host, int port, std::chrono::milliseconds limit) = 0;
  // The keep-awake request: the slot is emptied, then the value put.
  virtual void keepAwake(bool on) = 0;
  // The account service: POST path with the token; the answer object.
  virtual result<json> accountCall(const std::string& path, const json& body, const std::string& token) = 0;
};

// No network: Tailscale is not running, no peer or account service answers
// ("not available on this system"), no port opens and keep-awake is not
// asked. Tests derive from it for the calls they script.
class appNetworkNotBuilt : public appNetwork {
 public:
  tsState tailscale() override { return {}; }
  result<infoResp> fetchInfo(const macSend& to, const std::string& body) override;
  result<helloResp> fetchHello(const std::string& host, int port) override;
  result<std::string> fetchMsg(const macSend& to, const std::string& kind, const std::string& body) override;
  result<httpClientResponse> http(const httpClientRequest& req) override;
  bool tcpOpen(const std::string&, int, std::chrono::milliseconds) override { return false; }
  void keepAwake(bool) override {}
  result<json> accountCall(const std::string& path, const json& body, const std::string& token) override;
};

// The system's network: tailscaleStatus, fetchInfo, fetchHello and fetchMsg, httpDo,
// tcpOpen, the process's keep-awake request and accountPost. Tests that talk
// to a fake Mac on loopback derive from it to hold back single calls.
class systemAppNetwork : public appNetwork {
 public:
  tsState tailscale() override;
  result<infoResp> fetchInfo(const macSend& to, const std::string& body) override;
  result<helloResp> fetchHello(const std::string& host, int port) override;
  result<std::string> fetchMsg(const macSend& to, const std::string& kind, const std::string& body) override;
  result<httpClientResponse> http(const httpClientRequest& req) override;
  bool tcpOpen(const std::string& host, int port, std::chrono::milliseconds limit) override;
  void keepAwake(bool on) override;
  result<json> accountCall(const std::string& path, const json& body, const std::string& token) override;
};

// Whether a TCP connection to host:port opens within the limit (closed at once).
bool tcpOpen(const std::string& host, int port, std::chrono::milliseconds limit);

}  // namespace kv
