// The records both computers exchange as JSON on the peer routes: the
// self-description, the greeting and one queued message.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/config.h"

namespace kv {

// One signed message waiting in the outbox for the peer's next poll.
struct peerMsg {
  std::string kind;  // "kind"
  std::string ts;    // "ts": decimal Unix seconds of the signing
  std::string sig;   // "sig": msgSig over kind, ts and body
  std::string body;  // "body": the JSON body in standard Base64
  bool operator==(const peerMsg&) const = default;
};

// A computer's self-description (/v1/info and /v1/pair, both directions).
struct infoResp {
  std::string id;                  // "id"
  std::string name;                // "name"
  std::string os;                  // "os"
  std::string user;                // "user"
  int port = 0;                    // "port"
  std::vector<std::string> addrs;  // "addrs"
  std::vector<Share> shares;       // "shares" (null when empty)
  long long ts = 0;                // "ts"
  std::string cred;                // "cred", omitempty
  bool remote = false;             // "remote", omitempty
  std::vector<std::string> macs;   // "macs", omitempty
  bool vdisplay = false;           // "vdisplay", omitempty
  bool native = false;             // "native", omitempty
  bool audiobridge = false;        // "audiobridge", omitempty
  std::vector<peerMsg> msgs;       // "msgs", omitempty
  bool operator==(const infoResp&) const = default;
};

// The answer of /v1/hello.
struct helloResp {
  std::string app;       // "app": always "tesmora"
  std::string id;        // "id"
  std::string name;      // "name"
  std::string os;        // "os"
  bool pairing = false;  // "pairing"
  bool operator==(const helloResp&) const = default;
};

void to_json(json& j, const peerMsg& m);
void from_json(const json& j, peerMsg& m);
void to_json(json& j, const infoResp& r);
void from_json(const json& j, infoResp& r);
void to_json(json& j, const helloResp& h);
void from_json(const json& j, helloResp& h);

// Lenient decoders of a whole document: the text must be a JSON object;
// missing keys or values of another type leave fields empty.
result<infoResp> decodeInfo(std::string_view text);
result<helloResp> decodeHello(std::string_view text);
std::string encodeInfo(const infoResp& r);

}  // namespace kv
