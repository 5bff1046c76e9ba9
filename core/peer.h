// The peer HTTP server: its route table behind the address filter, the
// greeting and self-description routes on both sides (server and client),
// the Mac-app downloads, and the JSON answer writer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/netif.h"
#include "core/macsend.h"
#include "core/wire.h"

namespace kv {

class App;

// ---- Addresses.
// A loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7), link-local
// (169.254/16, fe80::/10) or Tailscale (100.64/10) address. IPv4-mapped
// IPv6 addresses are judged as the IPv4 address they carry.
bool allowedAddress(std::string_view ip);
// The address filter of the peer server, on the request's source.
bool allowedRemote(const httpRequest& req);
// What the server's filter answers before routing: 403 "forbidden" for a
// refused source, whatever the path; nothing otherwise.
std::optional<httpResponse> peerFilter(const httpRequest& req);
// The source as dotted IPv4 text; empty for IPv6 or an unreadable address.
std::string remoteHost(const httpRequest& req);
// 10/8, 172.16/12 or 192.168/16 (mapped forms too).
bool isPrivateIPv4(std::string_view ip);

// The PC's private IPv4 addresses: every up, non-loopback interface in the
// system's order, each private IPv4 address as dotted text.
std::vector<std::string> lanAddrsOf(const std::vector<netInterface>& ifs);
std::vector<std::string> lanAddrs();

// ---- Clients of the peer's /v1/hello and /v1/info (2.5 s for the exchange).
result<helloResp> fetchHello(const std::string& host, int port);
// The POST signed over body; a 401 is asked again once as the read-only GET.
result<infoResp> fetchInfo(const macSend& to, const std::string& body);
// One message of kind sent directly, signed over body, through the same short
// client: the answer's body on 200, else "http %d" (at most limit bytes).
result<std::string> fetchMsg(const macSend& to, const std::string& kind, const std::string& body, std::size_t limit);
// "http://" host ":" port, an IPv6 host in brackets.
std::string peerURL(const std::string& host, int port, std::string_view path);

// ---- Mac-app downloads.
// "Tesmora-mac-<arch>.zip" ("Tesmora-Lumeth-mac-<rest>.zip" for "viewer-")
// beside the executable when it exists, else empty.
std::string macZipPath(std::string_view arch);
// The same in a given folder.
std::string macZipPathIn(const std::string& folder, std::string_view arch);
// A Host header the install script may carry: a host name, IPv4 address
// or bracketed IPv6 address, with an optional port.
bool validHostHeader(std::string_view host);
// The Mac's install script downloading from http://host.
std::string installScript(std::string_view host);

// ---- The server.
struct peerServerOptions {
  // The sign-in host serves only /v1/hello, /v1/info and /v1/stream.
  bool signInHost = false;
  std::string bindAddr = "::";  // every interface, both families
  int bindTries = 41;           // the first try and 40 more
  std::chrono::milliseconds bindPause{500};
};
// The server with the route table and the filter, not yet listening.
std::unique_ptr<httpServer> makePeerServer(App& app, int port, const peerServerOptions& o = {});
// Runs the peer server on App.port until it fails or stop is asked.
void runPeerServer(App& app, std::stop_token stop, const peerServerOptions& o);

// Concurrent peer connections at most: bodies of up to 40 MiB are read
// before they are checked, so their number is bounded.
inline constexpr std::size_t peerMaxConns = 128;
// What one address may hold of them, and how many are kept for the paired
// Mac's addresses and loopback.
inline constexpr std::size_t peerMaxConnsPerSource = 16;
inline constexpr std::size_t peerReservedConns = 48;

}  // namespace kv
