#include "core/wire.h"

#include "base/json_objects.h"

namespace kv {

void to_json(json& j, const peerMsg& m) {
  j = json::object();
  j["kind"] = m.kind;
  j["ts"] = m.ts;
  j["sig"] = m.sig;
  j["body"] = m.body;
}

void from_json(const json& j, peerMsg& m) {
  m = {};
  readString(j, "kind", m.kind);
  readString(j, "ts", m.ts);
  readString(j, "sig", m.sig);
  readString(j, "body", m.body);
}

void to_json(json& j, const infoResp& r) {
  j = json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["os"] = r.os;
  j["user"] = r.user;
  j["port"] = r.port;
  j["addrs"] = r.addrs;
  if (r.shares.empty()) {
    j["shares"] = nullptr;
  } else {
    json s = json::array();
    for (const auto& x : r.shares) s.push_back(x);
    j["shares"] = std::move(s);
  }
  j["ts"] = r.ts;
  putOmitEmpty(j, "cred", r.cred);
  putOmitEmpty(j, "remote", r.remote);
  if (!r.macs.empty()) j["macs"] = r.macs;
  putOmitEmpty(j, "vdisplay", r.vdisplay);
  putOmitEmpty(j, "native", r.native);
  putOmitEmpty(j, "audiobridge", r.audiobridge);
  if (!r.msgs.empty()) {
    json m = json::array();
    for (const auto& x : r.msgs) m.push_back(x);
    j["msgs"] = std::move(m);
  }
}

void from_json(const json& j, infoResp& r) {
  r = {};
  if (!j.is_object()) return;
  readString(j, "id", r.id);
  readString(j, "name", r.name);
  readString(j, "os", r.os);
  readString(j, "user", r.user);
  readInt(j, "port", r.port);
  r.addrs = readStrings(j, "addrs");
  r.shares = readObjects<Share>(j, "shares");
  readInt(j, "ts", r.ts);
  readString(j, "cred", r.cred);
  readBool(j, "remote", r.remote);
  r.macs = readStrings(j, "macs");
  readBool(j, "vdisplay", r.vdisplay);
  readBool(j, "native", r.native);
  readBool(j, "audiobridge", r.audiobridge);
  r.msgs = readObjects<peerMsg>(j, "msgs");
}

void to_json(json& j, const helloResp& h) {
  j = json::object();
  j["app"] = h.app;
  j["id"] = h.id;
  j["name"] = h.name;
  j["os"] = h.os;
  j["pairing"] = h.pairing;
}

void from_json(const json& j, helloResp& h) {
  h = {};
  if (!j.is_object()) return;
  readString(j, "app", h.app);
  readString(j, "id", h.id);
  readString(j, "name", h.name);
  readString(j, "os", h.os);
  readBool(j, "pairing", h.pairing);
}

result<infoResp> decodeInfo(std::string_view text) {
  auto j = parseJSON(text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("json: not an object");
  infoResp r;
  from_json(*j, r);
  return r;
}

result<helloResp> decodeHello(std::string_view text) {
  auto j = parseJSON(text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("json: not an object");
  helloResp h;
  from_json(*j, h);
  return h;
}

std::string encodeInfo(const infoResp& r) { return dumpJSON(json(r)); }

}  // namespace kv
