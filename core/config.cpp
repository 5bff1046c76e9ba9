#include "core/config.h"

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "base/json_objects.h"
#include "base/log.h"
#include "base/protect.h"
#include "core/config_sys.h"

namespace kv {

std::atomic<bool> configReadOnly{false};

namespace {

const long long processStart =
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();

json stringList(const std::vector<std::string>& v) {
  json a = json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

json shareList(const std::vector<Share>& v) {
  json a = json::array();
  for (const auto& s : v) {
    json o;
    to_json(o, s);
    a.push_back(std::move(o));
  }
  return a;
}

// Builds a document event by event so that a syntax fault still leaves the
// top-level members that were complete before it.
class partialDOM {
 public:
  using nint = json::number_integer_t;
  using nuint = json::number_unsigned_t;
  using nfloat = json::number_float_t;

  json root;
  std::vector<std::string> completeKeys;
  bool failed = false;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(nint v) { return put(json(v)); }
  bool number_unsigned(nuint v) { return put(json(v)); }
  bool number_float(nfloat v, const std::string&) { return put(json(v)); }
  bool string(std::string& v) { return put(json(v)); }
  bool binary(json::binary_t&) { return put(json(nullptr)); }
  bool start_object(std::size_t) {
    open(json::object());
    return true;
  }
  bool key(std::string& k) {
    keys_.back() = k;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    open(json::array());
    return true;
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed = true;
    return false;
  }

 private:
  std::vector<json*> stack_;
  std::vector<std::string> keys_;

  // Where the next value goes; null when it is the root.
  json* slot() {
    if (stack_.empty()) return &root;
    json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(nullptr);
      return &top->back();
    }
    return &(*top)[keys_.back()];
  }
  void finished() {
    if (stack_.size() == 1 && stack_.back()->is_object()) completeKeys.push_back(keys_.back());
  }
  bool put(json v) {
    *slot() = std::move(v);
    finished();
    return true;
  }
  void open(json v) {
    json* s = slot();
    *s = std::move(v);
    stack_.push_back(s);
    keys_.emplace_back();
  }
  bool close() {
    stack_.pop_back();
    keys_.pop_back();
    finished();
    return true;
  }
};

void applyConfig(const json& j, Config& c) {
  if (!j.is_object()) return;
  readString(j, "deviceId", c.deviceId);
  readString(j, "deviceName", c.deviceName);
  readString(j, "pairKey", c.pairKey);
  if (auto it = j.find("peer"); it != j.end()) {
    if (it->is_null()) {
      c.peer.reset();
    } else if (it->is_object()) {
      Peer p;
      from_json(*it, p);
      c.peer = std::move(p);
    }
  }
  readObjectList(j, "shares", c.shares);
  readString(j, "loginUser", c.loginUser);
  if (auto it = j.find("letters"); it != j.end()) {
    if (it->is_null()) {
      c.letters.clear();
    } else if (it->is_object()) {
      for (const auto& [k, v] : it->items())
        if (v.is_string()) c.letters[k] = v.get<std::string>();
    }
  }
  readBool(j, "autoMount", c.autoMount);
  readBool(j, "clipSync", c.clipSync);
  readBool(j, "pauseWhileGaming", c.pauseWhileGaming);
  readBool(j, "remotePaired", c.remotePaired);
  readString(j, "remoteQuality", c.remoteQuality);
  readInt(j, "remoteFps", c.remoteFps);
  readBool(j, "pcScreen", c.pcScreen);
  std::string token;
  if (readString(j, "accountToken", token)) {
    // An older file keeps the token plain; anything that does not open as
    // our protected form is taken as it stands.
    auto opened = token.empty() ? result<std::string>(std::string()) : unprotectText(token);
    c.accountToken = opened ? *opened : token;
  }
  readString(j, "accountEmail", c.accountEmail);
}

}  // namespace

long long startStamp() { return processStart; }

void to_json(json& j, const Share& s) {
  j = json::object();
  j["name"] = s.name;
  putOmitEmpty(j, "path", s.path);
  j["label"] = s.label;
}

void from_json(const json& j, Share& s) {
  readString(j, "name", s.name);
  readString(j, "path", s.path);
  readString(j, "label", s.label);
}

void to_json(json& j, const Peer& p) {
  j = json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["os"] = p.os;
  j["user"] = p.user;
  j["port"] = p.port;
  j["hosts"] = stringList(p.hosts);
  j["shares"] = shareList(p.shares);
  putOmitEmpty(j, "remote", p.remote);
  if (!p.macs.empty()) j["macs"] = stringList(p.macs);
  putOmitEmpty(j, "vdisplay", p.vdisplay);
  putOmitEmpty(j, "native", p.native);
  putOmitEmpty(j, "audiobridge", p.audiobridge);
}

void from_json(const json& j, Peer& p) {
  readString(j, "id", p.id);
  readString(j, "name", p.name);
  readString(j, "os", p.os);
  readString(j, "user", p.user);
  readInt(j, "port", p.port);
  readStringList(j, "hosts", p.hosts);
  readObjectList(j, "shares", p.shares);
  readBool(j, "remote", p.remote);
  readStringList(j, "macs", p.macs);
  readBool(j, "vdisplay", p.vdisplay);
  readBool(j, "native", p.native);
  readBool(j, "audiobridge", p.audiobridge);
}

void to_json(json& j, const MountState& m) {
  j = json::object();
  j["share"] = m.share;
  j["label"] = m.label;
  j["target"] = m.target;
  j["mounted"] = m.mounted;
  putOmitEmpty(j, "err", m.err);
}

void from_json(const json& j, MountState& m) {
  readString(j, "share", m.share);
  readString(j, "label", m.label);
  readString(j, "target", m.target);
  readBool(j, "mounted", m.mounted);
  readString(j, "err", m.err);
}

result<std::string> encodeConfig(const Config& c, bool protectToken) {
  json j = json::object();
  j["deviceId"] = c.deviceId;
  j["deviceName"] = c.deviceName;
  putOmitEmpty(j, "pairKey", c.pairKey);
  if (c.peer) to_json(j["peer"], *c.peer);
  if (!c.shares.empty()) j["shares"] = shareList(c.shares);
  putOmitEmpty(j, "loginUser", c.loginUser);
  if (!c.letters.empty()) {
    json l = json::object();
    for (const auto& [k, v] : c.letters) l[k] = v;  // std::map: sorted by bytes
    j["letters"] = std::move(l);
  }
  j["autoMount"] = c.autoMount;
  j["clipSync"] = c.clipSync;
  j["pauseWhileGaming"] = c.pauseWhileGaming;
  putOmitEmpty(j, "remotePaired", c.remotePaired);
  putOmitEmpty(j, "remoteQuality", c.remoteQuality);
  putOmitEmpty(j, "remoteFps", static_cast<long long>(c.remoteFps));
  putOmitEmpty(j, "pcScreen", c.pcScreen);
  if (!c.accountToken.empty()) {
    if (protectToken) {
      auto sealed = protectText(c.accountToken);
      if (!sealed) return std::unexpected(wrapErr("config", sealed.error()));
      j["accountToken"] = *sealed;
    } else {
      j["accountToken"] = c.accountToken;
    }
  }
  putOmitEmpty(j, "accountEmail", c.accountEmail);
  return dumpJSONIndented(j);
}

bool decodeConfigOver(std::string_view text, Config& c) {
  partialDOM dom;
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &dom);
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok && !dom.failed) {
    applyConfig(dom.root, c);
    return dom.root.is_object();
  }
  if (dom.root.is_object()) {
    json kept = json::object();
    for (const auto& k : dom.completeKeys) kept[k] = dom.root[k];
    applyConfig(kept, c);
  }
  return false;
}

result<void> Config::save() const {
  if (configReadOnly.load()) return {};
  auto text = encodeConfig(*this);
  if (!text) return std::unexpected(text.error());
  return writeFileAtomic(configPath(), *text, 0600);
}

std::string deviceNameFromHost(std::string_view host) {
  std::string name(host);
  if (name.size() > 5 && name.ends_with(".local")) name.resize(name.size() - 6);
  if (name.empty()) name = "Computer";
  return name;
}

Config loadConfig() {
  (void)makePrivateDir(configDir());
  Config c;
  // A file that exists but will not read (held open by a scanner at logon,
  // say) is retried, and never replaced by fresh defaults at load: that
  // would lose the pairing.
  bool unreadable = false;
  auto text = readFile(configPath(), 16 << 20);
  for (int i = 0; !text && i < 3 && std::filesystem::exists(configPath()); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    text = readFile(configPath(), 16 << 20);
    unreadable = !text;
  }
  if (text) {
    // What does not decode is lost at the next save: keep the file as it
    // stands first.
    if (!decodeConfigOver(*text, c) && !configReadOnly.load())
      keepDamagedCopy(configPath(), text->empty() ? "empty" : "not valid JSON");
  } else if (unreadable)
    logf("config: %s", text.error().msg.c_str());
  bool changed = false;
  if (c.deviceId.empty()) {
    c.deviceId = randHex(8);
    changed = true;
  }
  if (c.deviceName.empty()) {
    c.deviceName = deviceNameFromHost(systemHostName());
    changed = true;
  }
  if (changed && !unreadable) (void)c.save();
  return c;
}

std::filesystem::path configPath() { return configDir() / "config.json"; }

std::filesystem::path stoppedMarkPath() { return configDir() / stoppedMarkName; }

result<void> markStoppedOnPurpose() { return writeFilePrivate(stoppedMarkPath(), "1"); }

uint16_t envPort(const char* name, uint16_t def) {
  std::string v = envOr(name);
  if (v.empty()) return def;
  size_t i = 0;
  bool neg = false;
  if (v[0] == '+' || v[0] == '-') {
    neg = v[0] == '-';
    i = 1;
  }
  if (i == v.size()) return def;
  long long n = 0;
  for (; i < v.size(); i++) {
    if (v[i] < '0' || v[i] > '9') return def;
    n = n * 10 + (v[i] - '0');
    if (n > 65535) return def;
  }
  if (neg) n = -n;
  if (n < 1 || n > 65535) return def;
  return static_cast<uint16_t>(n);
}

}  // namespace kv
