#include "bridge/drop.h"

#include <algorithm>
#include <system_error>

#include "base/log.h"
#include "base/scope.h"
#include "base/winname.h"
#include "bridge/filenames.h"
#include "bridge/filesys.h"
#include "base/winpath.h"
#include "core/app.h"
#include "core/sign.h"

namespace kv {

namespace {

namespace fs = std::filesystem;

constexpr size_t batchMax = 40;
constexpr auto staleAfter = std::chrono::hours(24);

bool asciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool validBatch(std::string_view id) {
  if (id.empty() || id.size() > batchMax) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return asciiAlnum(c) || c == '-'; });
}

std::optional<std::string> cleanRel(std::string_view name) {
  std::string out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && name[end] != '/' && name[end] != '\\') end++;
    std::string part = winNoFormatChars(name.substr(start, end - start));
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || !winNameOK(part)) return std::nullopt;
    if (!out.empty()) out += '\\';
    out += part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

fs::path belowFolder(const fs::path& folder, std::string_view cleaned) {
  fs::path p = folder;
  size_t start = 0;
  while (start <= cleaned.size()) {
    size_t end = cleaned.find('\\', start);
    if (end == std::string_view::npos) end = cleaned.size();
    p /= utf8Path(cleaned.substr(start, end - start));
    start = end + 1;
  }
  return p;
}

fs::path dropRoot() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return tmp / "Tesmora Drop";
}

void cleanOldDrops(const fs::path& root) {
  std::error_code ec;
  auto cutoff = fs::file_time_type::clock::now() - staleAfter;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(fsLong(root), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    auto t = it->last_write_time(e2);
    if (!e2 && t < cutoff) stale.push_back(it->path());
  }
  for (const auto& p : stale) {
    std::error_code e3;
    fs::remove_all(p, e3);  // never follows a link out of the folder
    if (e3) logf("drop: remove %s: %s", pathUtf8(p).c_str(), e3.message().c_str());
  }
}

dropBridge::dropBridge(options o)
    : clock_(o.clock),
      root_(std::move(o.root)),
      ole_(std::move(o.ole)),
      maxFile_(o.maxFile),
      maxTotal_(o.maxTotal),
      reserve_(std::move(o.space)) {}

namespace {

constexpr size_t ownersKept = 1024;
constexpr uint64_t totalStep = 8 << 20;

// What the folder holds now; links are counted, never followed.
uint64_t folderBytes(const fs::path& root) {
  uint64_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(fsLong(root), fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2) && !e2) n += it->file_size(e2);
  }
  return n;
}

}  // namespace

std::string dropBridge::claimBatch(const std::string& batch, const std::string& origin) {
  std::lock_guard lk(stateMu_);
  for (const auto& [b, from] : owners_)
    if (b == batch) return from;
  if (owners_.size() >= ownersKept) owners_.erase(owners_.begin());
  owners_.emplace_back(batch, origin);
  return origin;
}

bool dropBridge::takeTotal(const fs::path& root, uint64_t bytes) {
  uint64_t now = folderBytes(root);
  std::lock_guard lk(stateMu_);
  if (now + inFlight_ > maxTotal_ || maxTotal_ - now - inFlight_ < bytes) return false;
  inFlight_ += bytes;
  return true;
}

void dropBridge::giveTotal(uint64_t bytes) {
  std::lock_guard lk(stateMu_);
  inFlight_ -= std::min(inFlight_, bytes);
}

httpResponse dropBridge::hDrop(App& app, httpRequest& req, httpExchange& ex) {
  if (req.method != "POST") return httpResponse::text(401, "unauthorized");
  std::string batch = req.headers.get("X-TQ-Batch");
  // The files of one drop go in the same second under one signature, from
  // one place.
  auto mac = app.verifyMacRequest(req, macRoutes::drop, {});
  if (!mac) return httpResponse::text(401, "unauthorized");
  auto name = cleanRel(decodeFileName(req.headers.get("X-TQ-Name")));
  if (!validBatch(batch) || !name) return httpResponse::text(400, "bad name");
  // A batch, and the files staged in it, belong to the address that began
  // it; the Mac's known addresses and the fast link (which names no
  // address) count as one, so a batch may go over either, and an address
  // the Mac proves while its batch goes on stays the Mac's.
  const std::string owner = claimBatch(batch, mac->origin);
  auto theMac = [&app](const std::string& a) { return a == "127.0.0.1" || app.isMacAddress(a); };
  if (owner != mac->origin && !(theMac(owner) && theMac(mac->origin))) return httpResponse::text(403, "forbidden");

  const fs::path root = root_();
  fs::path path = belowFolder(root / batch, *name);
  std::error_code ec;
  fs::create_directories(fsLong(path.parent_path()), ec);
  if (ec) return httpResponse::text(500, "create " + pathUtf8(path.parent_path()) + ": " + ec.message());
  // Refused before a byte is read: past the folder's cap, or into the
  // volume's reserve.
  const uint64_t declared = declaredLength(req).value_or(0);
  if (declared > maxFile_) return httpResponse::text(413, "file too large");
  if (auto r = reserve_.room(root, declared); !r) return httpResponse::text(500, r.error().msg);
  if (!takeTotal(root, declared)) return httpResponse::text(500, "The drop folder is full");
  uint64_t held = declared;
  auto giveBack = scopeExit([&] { giveTotal(held); });

  auto f = createOrTruncate(fsLong(path));
  if (!f) return httpResponse::text(500, f.error().msg);
  bool tooBig = false;
  uint64_t seen = 0;
  diskReserve::watch room(reserve_, root);
  auto copied = ex.streamBody([&](std::string_view piece) -> result<void> {
    seen += piece.size();
    if (seen > maxFile_) {
      tooBig = true;
      return fail("file too large");
    }
    if (seen > held) {
      if (!takeTotal(root, totalStep)) return fail("The drop folder is full");
      held += totalStep;
    }
    if (auto r = room.wrote(piece.size()); !r) return r;
    return (*f)->write(piece);
  });
  auto closed = (*f)->close();
  if (!copied || !closed) {
    std::error_code e2;
    fs::remove(fsLong(path), e2);
    if (tooBig) return httpResponse::text(413, "file too large");
    return httpResponse::text(500, !copied ? copied.error().msg : closed.error().msg);
  }
  logf("drop: received %s (%lld bytes)", name->c_str(), static_cast<long long>(*copied));
  cleaning_.spawn([root] { cleanOldDrops(root); });
  return httpResponse{.status = 200, .headers = {}, .body = ""};
}

void dropBridge::dropFiles(uint64_t window, const std::string& batch, const std::vector<std::string>& names, int32_t x,
                           int32_t y, bool relative) {
  if (!validBatch(batch) || names.empty()) return;
  fs::path folder = root_() / batch;
  std::vector<std::string> paths;
  for (const auto& n : names) {
    auto c = cleanRel(n);
    if (!c || c->find('\\') != std::string::npos) continue;  // only top-level items
    fs::path p = folder / utf8Path(*c);
    std::error_code ec;
    if (!fs::exists(fsLong(p), ec)) continue;
    paths.push_back(pathUtf8(p));
  }
  if (paths.empty()) {
    logf("drop: nothing to drop");
    return;
  }
  if (auto r = ole_->oleDrop(window, pathUtf8(folder), paths, x, y, relative); !r)
    logf("drop: %s", r.error().msg.c_str());
}

int dropBridge::dropTest(const std::string& batch, const std::string& name, long long x, long long y) {
  logToStderr(false);
  logAddTap([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
  auto clamp32 = [](long long v) { return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX)); };
  dropFiles(0, batch, {name}, clamp32(x), clamp32(y), false);
  return 0;
}

std::pair<int32_t, int32_t> dropPointIn(const winRect& frame, int32_t x, int32_t y) {
  // In 64 bits: the sum may pass a 32-bit number for a far point.
  int64_t w = std::max<int64_t>(frame.width(), 1), h = std::max<int64_t>(frame.height(), 1);
  int64_t px = frame.left + std::min<int64_t>(w - 1, std::max<int64_t>(x, 0));
  int64_t py = frame.top + std::min<int64_t>(h - 1, std::max<int64_t>(y, 0));
  return {static_cast<int32_t>(px), static_cast<int32_t>(py)};
}

}  // namespace kv
