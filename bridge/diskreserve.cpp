#include "bridge/diskreserve.h"

#include <algorithm>
#include <system_error>

#include "bridge/filesys.h"
#include "core/sign.h"

namespace kv {

const char* const diskFullText = "Not enough free space on the PC’s disk";

result<volumeSpace> spaceOf(const std::filesystem::path& path) {
  std::error_code ec;
  auto s = std::filesystem::space(fsLong(path), ec);
  if (ec) return fail("free space of " + pathUtf8(path) + ": " + ec.message());
  return volumeSpace{s.capacity, s.available};
}

result<volumeSpace> spaceNotBuilt(const std::filesystem::path&) { return fail("not available on this system"); }

uint64_t freeReserve(uint64_t capacity) { return std::max<uint64_t>(uint64_t(2) << 30, capacity / 20); }

diskReserve::diskReserve(spaceFn space) : space_(std::move(space)) {}

result<void> diskReserve::room(const std::filesystem::path& folder, uint64_t bytes) const {
  auto s = space_(folder);
  if (!s) return fail(s.error());
  uint64_t keep = freeReserve(s->capacity);
  if (s->available < keep || s->available - keep < bytes) return fail(diskFullText);
  return {};
}

result<void> diskReserve::watch::wrote(uint64_t bytes) {
  since_ += bytes;
  if (since_ < every_) return {};
  since_ = 0;
  // Room for the next stretch as well.
  return r_.room(folder_, every_);
}

std::optional<uint64_t> declaredLength(const httpRequest& req) {
  if (!req.headers.get("Transfer-Encoding").empty()) return std::nullopt;
  std::string cl = req.headers.get("Content-Length");
  if (cl.empty()) return 0;
  long long n = parseTS(cl);
  if (n < 0 || (n == 0 && cl != "0")) return std::nullopt;
  return static_cast<uint64_t>(n);
}

}  // namespace kv
