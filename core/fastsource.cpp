#include "core/fastsource.h"

#include <atomic>
#include <map>
#include <mutex>

#include "core/fastlink.h"

namespace kv {

namespace {

std::mutex sourcesMu;
std::map<std::pair<std::uint16_t, std::uint16_t>, fastLinkOrigin> sources;
std::atomic<std::uint64_t> serials{0};

}  // namespace

sourceNote::sourceNote(std::uint16_t serverPort, const netConn& leg, fastLinkOrigin from) {
  auto hp = splitHostPort(leg.localAddr());
  if (!hp || serverPort == 0) return;
  key_ = {serverPort, hp->second};
  // A conversation that ends and one that comes later with the same source
  // and id are two.
  from.serial = ++serials;
  std::lock_guard lk(sourcesMu);
  sources[*key_] = std::move(from);
}

sourceNote::~sourceNote() {
  if (!key_) return;
  std::lock_guard lk(sourcesMu);
  sources.erase(*key_);
}

std::optional<fastLinkOrigin> fastLinkSource(std::uint16_t serverPort, std::uint16_t localPort) {
  std::lock_guard lk(sourcesMu);
  auto it = sources.find({serverPort, localPort});
  if (it == sources.end()) return std::nullopt;
  return it->second;
}

}  // namespace kv
