// Kelvara.exe entry point.
#include <cstdlib>
#include <string>

#include "base/http.h"
#include "base/log.h"

namespace {

uint16_t envPortOr(const char* name, uint16_t def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end || n < 1 || n > 65535) return def;
  return static_cast<uint16_t>(n);
}

}  // namespace

int main() {
  uint16_t ui = envPortOr("TESMORA_UI_PORT", 47801);
  kv::httpServer::options o;
  o.bindAddr = "127.0.0.1";
  o.port = ui;
  kv::httpServer srv(o);
  srv.handle("/api/ping", [](kv::httpRequest&, kv::httpExchange&) { return kv::httpResponse::text(200, "tesmora"); });
  if (auto r = srv.listen(); !r) {
    kv::logf("ui server: %s", r.error().msg.c_str());
    return 1;
  }
  kv::logf("Tesmora starting: ui=%d", ui);
  srv.serve();
  return 0;
}
