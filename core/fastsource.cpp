#include "core/fastsource.h"

#include <map>
#include <mutex>

#include "core/fastlink.h"

namespace kv {

namespace {

std::mutex sourcesMu;
std::map<std::pair<std::uint16_t, std::uint16_t>, std::string> sources;

}  // namespace

sourceNote::sourceNote(std::uint16_t serverPort, const netConn& leg, const std::string& ip) {
  auto hp = splitHostPort(leg.localAddr());
  if (!hp || serverPort == 0) return;
  key_ = {serverPort, hp->second};
  std::lock_guard lk(sourcesMu);
  sources[*key_] = ip;
}

sourceNote::~sourceNote() {
  if (!key_) return;
  std::lock_guard lk(sourcesMu);
  sources.erase(*key_);
}

std::optional<std::string> fastLinkSource(std::uint16_t serverPort, std::uint16_t localPort) {
  std::lock_guard lk(sourcesMu);
  auto it = sources.find({serverPort, localPort});
  if (it == sources.end()) return std::nullopt;
  return it->second;
}

}  // namespace kv
