// The peer routes as the other computer (or anyone on the network) reaches
// them: /v1/hello, /v1/info (GET and the signed POST of the Mac's state),
// /v1/msg/<kind> with every kind the dispatcher answers, /v1/pair with the
// joiner's self-description, and the messages a /v1/info answer carries.
//
// Each input runs against a fresh App wired to inert services. The target
// signs what it sends with the right key when the input asks, so the
// readers behind the signature checks are reached too.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/env.h"
#include "base/http.h"
#include "base/json.h"
#include "core/app.h"
#include "core/pair.h"
#include "core/remote.h"
#include "core/sign.h"
#include "core/wire.h"
#include "fuzz/fuzz_common.h"

namespace {

constexpr long long unixNow = 1700000000;
const std::string pairKey(64, 'a');
const std::string macId = "mac0123456789abc";

class noDrives final : public kv::drives {
 public:
  std::vector<kv::Mount> listMounts() override { return {{"192.168.1.20", "Data", "Z:"}}; }
  kv::driveResult<std::string> mountShare(const std::string&, const std::string&, const std::string&,
                                          const std::string&, const std::string&, const std::string&) override {
    return std::unexpected(kv::driveErr{"no drives here", 0});
  }
  kv::driveResult<void> unmountShare(const std::string&, const std::string&, const std::string&, bool) override {
    return {};
  }
  std::vector<kv::Share> localShares(const std::vector<kv::Share>&) override { return {{"WIN-C", "C:\\", "C:"}}; }
};

class exchange final : public kv::httpExchange {
 public:
  explicit exchange(std::string body) : body_(std::move(body)) {}
  std::unique_ptr<kv::netConn> takeOver() override { return nullptr; }
  kv::result<std::string> readBody(size_t maxBytes) override {
    if (body_.size() > maxBytes) return kv::fail("http: request body too large");
    return body_;
  }

 private:
  std::string body_;
};

kv::fakeClock* clock_;
kv::appServices* services_;

// No network: nothing answers and no port opens.
class inertNetwork final : public kv::appNetwork {
 public:
  kv::tsState tailscale() override { return kv::tsState{}; }
  kv::result<kv::infoResp> fetchInfo(const kv::macSend&, const std::string&) override {
    return kv::fail("no network in the fuzz target");
  }
  kv::result<kv::helloResp> fetchHello(const std::string&, int) override { return kv::fail("no network"); }
  kv::result<std::string> fetchMsg(const kv::macSend&, const std::string&, const std::string&) override {
    return kv::fail("no network");
  }
  kv::result<kv::httpClientResponse> http(const kv::httpClientRequest&) override { return kv::fail("no network"); }
  bool tcpOpen(const std::string&, int, std::chrono::milliseconds) override { return false; }
  void keepAwake(bool) override {}
  kv::result<kv::json> accountCall(const std::string&, const kv::json&, const std::string&) override {
    return kv::fail("no account service");
  }
};

// A saved Mac password and sharing account.
class savedCredentials final : public kv::appNeighboursNotBuilt {
 public:
  std::string loadSecret() override { return "pw"; }
  std::pair<std::string, std::string> loadShareCred() override { return {"kv-share", "secret"}; }
};

kv::appServices inertServices() {
  return kv::appServices{.clock = *clock_,
                         .net = std::make_shared<inertNetwork>(),
                         .neighbours = std::make_shared<savedCredentials>(),
                         .drv = std::make_shared<noDrives>()};
}

kv::Config baseConfig(bool paired) {
  kv::Config c;
  c.deviceId = "pc00112233445566";
  c.deviceName = "Desk";
  if (paired) {
    kv::Peer p;
    p.id = macId;
    p.name = "Studio";
    p.os = "darwin";
    p.user = "anna";
    p.port = 47800;
    p.hosts = {"192.168.1.20"};
    c.peer = p;
    c.pairKey = pairKey;
  }
  return c;
}

// String values of a JSON object body sealed with the pair key, so kinds
// that carry sealed fields get past unseal.
std::string sealValues(const std::string& body) {
  auto j = kv::parseJSON(body);
  if (!j || !j->is_object()) return body;
  for (auto& [k, v] : j->items())
    if (v.is_string()) v = kv::seal(pairKey, v.get<std::string>());
  return kv::dumpJSON(*j);
}

const char* const sources[] = {"192.168.1.20", "::ffff:10.0.0.7", "127.0.0.1", "fe80::1", "100.100.1.2", ""};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv::fuzz::quiet();
  auto home = std::filesystem::temp_directory_path() / ("kv-fuzz-" + kv::randHex(6));
  std::filesystem::create_directories(home);
  kv::setEnv("TESMORA_HOME", home.string());
  static const std::filesystem::path made = home;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  });
  kv::configReadOnly = true;
  clock_ = new kv::fakeClock();
  clock_->setUnixNanos(unixNow * 1'000'000'000LL);
  services_ = new kv::appServices(inertServices());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::fuzz::fixedRandom();
  FuzzedDataProvider in(data, size);
  const int route = in.ConsumeIntegralInRange(0, 4);
  const bool paired = in.ConsumeBool();
  const bool signIt = in.ConsumeBool();
  const long long skew = in.ConsumeIntegralInRange<long long>(-700, 700);
  const std::string kind =
      in.ConsumeBool() ? kv::messageKinds()[in.ConsumeIntegralInRange<std::size_t>(0, kv::messageKinds().size() - 1)]
                       : in.ConsumeRandomLengthString(24);
  const bool sealed = in.ConsumeBool();
  const std::string source = sources[in.ConsumeIntegralInRange<std::size_t>(0, std::size(sources) - 1)];
  std::string body = in.ConsumeRemainingBytesAsString();
  if (sealed) body = sealValues(body);

  auto app = std::make_unique<kv::App>(baseConfig(paired), 47801, 47802, *services_);
  const std::string ts = std::to_string(unixNow + skew);

  kv::httpRequest req;
  req.method = "POST";
  req.remoteIP = source;
  req.headers.set("X-TQ-TS", ts);
  exchange ex(body);
  kv::httpResponse res;
  switch (route) {
    case 0:
      req.method = "GET";
      res = app->hHello(req, ex);
      KV_FUZZ_CHECK(res.status == 200 && kv::decodeHello(res.body).has_value());
      break;
    case 1: {
      bool post = !body.empty() || signIt;
      if (!post) req.method = "GET";
      std::string text = std::string(kv::labels::info) + ts + (post ? "|" + kv::sha(body) : "");
      if (signIt) req.headers.set("X-TQ-Sig", kv::sign(pairKey, text));
      res = app->hInfo(req, ex);
      if (res.status == 200) {
        KV_FUZZ_CHECK(paired && signIt);
        KV_FUZZ_CHECK(kv::decodeInfo(res.body).has_value());
      }
      break;
    }
    case 2: {
      req.path = "/v1/msg/" + kind;
      req.target = req.path;
      if (signIt) req.headers.set("X-TQ-Sig", kv::msgSig(pairKey, kind, ts, body));
      res = app->hMsg(req, ex);
      if (res.status != 401) KV_FUZZ_CHECK(paired && signIt);
      if (res.status == 200) KV_FUZZ_CHECK(kv::parseJSON(res.body).has_value());
      break;
    }
    case 3: {
      req.path = "/v1/pair";
      std::string code = app->startPairCode();
      // The joiner's clock is the one the fuzz input chose.
      if (signIt) req.headers.set("X-TQ-Sig", kv::sign(kv::codeKey(code), body));
      res = app->hPair(req, ex);
      if (res.status == 200) {
        KV_FUZZ_CHECK(signIt);
        auto joiner = kv::decodeInfo(body);
        KV_FUZZ_CHECK(joiner && !joiner->id.empty());
        const kv::appSnapshot s = app->snapshot();
        KV_FUZZ_CHECK(s.cfg.peer && s.cfg.peer->id == joiner->id && s.pairCode.empty());
        KV_FUZZ_CHECK(s.cfg.peer->hosts.size() <= 8);
        KV_FUZZ_CHECK(kv::constantTimeEqual(res.headers.get("X-TQ-Sig"), kv::sign(kv::codeKey(code), res.body)));
      }
      break;
    }
    default: {
      // The messages an answer of the Mac carries, signed when asked.
      auto info = kv::decodeInfo(body);
      if (!info) break;
      if (signIt)
        for (auto& m : info->msgs) {
          auto raw = kv::base64Decode(m.body);
          m.ts = ts;
          if (raw) m.sig = kv::msgSig(pairKey, m.kind, m.ts, *raw);
        }
      app->processMsgs(info->msgs);
      break;
    }
  }
  app.reset();  // waits for the message tasks
  return 0;
}
