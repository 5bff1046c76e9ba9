#include "bridge/files.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <system_error>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/env.h"
#include "base/log.h"
#include "base/net.h"
#include "base/panelheader.h"
#include "bridge/filenames.h"
#include "bridge/filesys.h"
#include "bridge/unzip.h"
#include "core/app.h"
#include "core/macsend.h"
#include "core/sign.h"

namespace kv {

namespace {

namespace fs = std::filesystem;

constexpr long long fileWindow = macRoutes::file.window;
constexpr size_t nonceMin = 16;
constexpr size_t keepReceived = 30;
constexpr int candidateLimit = 10000;
constexpr std::chrono::hours sendTimeout{6};

const char* const cantReach = "Can’t reach the other computer";
const char* const notAccepted = "The other computer didn’t accept the file (is Kelvara up to date?)";

// Anything but a clear "not there" counts as there.
bool present(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(fsLong(p), ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return st.type() != fs::file_type::not_found;
}

std::string lowerExt(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? "" : asciiLower(std::string_view(name).substr(dot));
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(fsLong(p), ec);
}

// The part files transfers of this process are writing. One agent runs
// per user, so a part file that none of them holds was left by a transfer
// that was cut off (a kill, a power cut) and must not keep its name.
std::mutex partsMu;
std::set<fs::path> partsHeld;

bool partHeld(const fs::path& part) {
  std::lock_guard lk(partsMu);
  return partsHeld.contains(part);
}

class partHold {
 public:
  explicit partHold(fs::path part) : part_(std::move(part)) {
    std::lock_guard lk(partsMu);
    held_ = partsHeld.insert(part_).second;
  }
  ~partHold() {
    if (!held_) return;
    std::lock_guard lk(partsMu);
    partsHeld.erase(part_);
  }
  partHold(const partHold&) = delete;
  partHold& operator=(const partHold&) = delete;
  explicit operator bool() const { return held_; }

 private:
  fs::path part_;
  bool held_ = false;
};

// A left part file itself goes, never what a link in its place points to.
bool removeLeftPart(const fs::path& part) {
  std::error_code ec;
  auto st = fs::symlink_status(fsLong(part), ec);
  if (ec || !(fs::is_regular_file(st) || fs::is_symlink(st))) return false;
  return fs::remove(fsLong(part), ec) && !ec;
}

// Streams the body into a new part file beside a free name and moves it to
// that name, never over another file: the final path.
result<fs::path> storeBody(const fs::path& dir, const std::string& name, httpExchange& ex, const diskReserve& reserve,
                           uint64_t* bytes) {
  for (int n = 1; n <= candidateLimit; n++) {
    fs::path final = dir / utf8Path(candidateName(name, n));
    fs::path part = final;
    part += std::string(partSuffix);
    if (present(final)) continue;
    partHold hold(part);
    if (!hold) continue;  // another transfer writes it
    bool existed = false;
    auto f = createNewFile(part, &existed);
    if (!f && existed && removeLeftPart(part)) f = createNewFile(part, &existed);
    if (!f && existed) continue;
    if (!f) return fail(f.error());
    diskReserve::watch room(reserve, dir);
    auto copied = ex.streamBody([&](std::string_view piece) -> result<void> {
      if (auto r = room.wrote(piece.size()); !r) return r;
      return (*f)->write(piece);
    });
    auto closed = (*f)->close();
    if (!copied || !closed) {
      removeQuietly(part);
      return fail(!copied ? copied.error() : closed.error());
    }
    *bytes = *copied;
    // The name may have been taken while the body came: the next free one.
    for (int m = n; m <= candidateLimit; m++) {
      fs::path to = dir / utf8Path(candidateName(name, m));
      if (m != n && (present(to))) continue;
      bool taken = false;
      auto r = renameNoReplace(part, to, &taken);
      if (r) return to;
      if (!taken) {
        removeQuietly(part);
        return fail(r.error());
      }
    }
    removeQuietly(part);
    return fail("no free name for " + name);
  }
  return fail("no free name for " + name);
}

// A new folder for an unpacked archive, claimed by creating it.
result<fs::path> newFolder(const fs::path& dir, const std::string& name) {
  for (int n = 1; n <= candidateLimit; n++) {
    fs::path p = dir / utf8Path(candidateName(name, n));
    if (present(p)) continue;
    std::error_code ec;
    if (fs::create_directory(fsLong(p), ec)) return p;
    if (ec) return fail("create " + pathUtf8(p) + ": " + ec.message());
  }
  return fail("no free name for " + name);
}

}  // namespace

json toJSON(const receivedFile& f) {
  return json{{"name", f.Name}, {"path", f.Path}, {"size", f.Size}, {"at", f.At}, {"from", f.From}};
}

json toJSON(const std::vector<receivedFile>& list) {
  if (list.empty()) return json(nullptr);
  json a = json::array();
  for (const auto& f : list) a.push_back(toJSON(f));
  return a;
}

fs::path defaultReceiveDir() {
  std::string home = envOr("USERPROFILE");
  if (home.empty()) home = envOr("HOME");
  return utf8Path(home) / "Downloads" / "Kelvara";
}

result<fs::path> uniquePath(const fs::path& folder, const std::string& name) {
  for (int n = 1; n <= candidateLimit; n++) {
    fs::path p = folder / utf8Path(candidateName(name, n));
    fs::path part = p;
    part += std::string(partSuffix);
    if (!present(p) && !(present(part) && partHeld(part))) return p;
  }
  return fail("no free name for " + name);
}

fileBridge::fileBridge(options o)
    : clock_(o.clock),
      dir_(std::move(o.receiveDir)),
      system_(std::move(o.system)),
      unzipLimit_(o.unzipLimit ? o.unzipLimit : unzipTotalLimit),
      reserve_([s = system_](const fs::path& p) { return s->space(p); }) {}

void fileBridge::removeLeftParts() {
  std::error_code ec;
  // Only the folder itself: a link in its place is not followed.
  if (dir_.empty() || !fs::is_directory(fs::symlink_status(fsLong(dir_), ec))) return;
  int removed = 0;
  for (fs::directory_iterator it(fsLong(dir_), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path part = dir_ / it->path().filename();
    if (!pathUtf8(part.filename()).ends_with(partSuffix) || partHeld(part)) continue;
    if (removeLeftPart(part)) removed++;
  }
  if (removed) logf("file: removed %d part files left by transfers that were cut off", removed);
}

bool fileBridge::firstUse(const std::string& nonce, long long ts, long long now) {
  std::lock_guard lk(nonceMu_);
  // A nonce whose signed time has left the window can never pass again.
  std::erase_if(nonces_, [&](const auto& e) { return !inWindow(e.second, now, fileWindow, true); });
  return nonces_.emplace(nonce, ts).second;
}

void fileBridge::remember(receivedFile f) {
  std::lock_guard lk(listMu_);
  received_.insert(received_.begin(), std::move(f));
  if (received_.size() > keepReceived) received_.resize(keepReceived);
}

httpResponse fileBridge::hFile(App& app, httpRequest& req, httpExchange& ex) {
  std::string nonce = req.headers.get("X-TQ-Nonce");
  std::string name = decodeFileName(req.headers.get("X-TQ-Name"));
  if (req.method != "POST" || nonce.size() < nonceMin) return httpResponse::text(401, "unauthorized");
  auto mac = app.verifyMacRequest(req, macRoutes::file, {nonce, name});
  if (!mac || !firstUse(nonce, mac->ts, mac->now)) return httpResponse::text(401, "unauthorized");
  const std::string& from = mac->peerName;
  auto safe = safeFileName(name);
  if (!safe) return httpResponse::text(400, "bad name");

  const fs::path& dir = dir_;
  std::error_code ec;
  fs::create_directories(fsLong(dir), ec);
  if (ec) return httpResponse::text(500, "create " + pathUtf8(dir) + ": " + ec.message());
  // A length that would cross the reserve is refused before any byte is read.
  auto declared = declaredLength(req);
  if (auto r = reserve_.room(dir, declared.value_or(0)); !r) {
    logf("file: %s refused: %s", safe->c_str(), r.error().msg.c_str());
    return httpResponse::text(500, r.error().msg);
  }
  uint64_t bytes = 0;
  auto stored = storeBody(dir, *safe, ex, reserve_, &bytes);
  if (!stored) return httpResponse::text(500, stored.error().msg);
  markFromOtherComputer(*stored);

  fs::path item = *stored;
  std::string storedName = pathUtf8(stored->filename());
  if (req.headers.get("X-TQ-Unzip") == "1" && lowerExt(storedName) == ".zip") {
    std::string folderName = storedName.substr(0, storedName.size() - 4);
    auto dest = newFolder(dir, folderName);
    // Unpacked, an archive may grow only so far beyond its own size.
    uint64_t limit =
        std::min(unzipLimit_, std::max(unzipFloor, bytes > UINT64_MAX / unzipRatio ? UINT64_MAX : bytes * unzipRatio));
    auto unpacked = dest ? unzipInto(*stored, *dest, limit, &reserve_) : result<void>(fail(dest.error()));
    if (!unpacked) {
      if (dest) fs::remove_all(fsLong(*dest), ec);
      logf("file: unzip %s: %s", storedName.c_str(), unpacked.error().msg.c_str());
    } else {
      removeQuietly(*stored);
      item = *dest;
    }
  }
  std::string itemName = pathUtf8(item.filename());
  logf("file: received %s (%lld bytes)", itemName.c_str(), static_cast<long long>(bytes));
  remember(receivedFile{.Name = itemName,
                        .Path = pathUtf8(item),
                        .Size = static_cast<long long>(bytes),
                        .At = clock_.unixSeconds(),
                        .From = from});
  return writeJSON(json{{"ok", true}, {"name", itemName}});
}

result<std::string> fileBridge::sendToPeer(App& app, const std::string& name,
                                           std::function<result<size_t>(char*, size_t)> source, long long length,
                                           bool unzip) {
  auto to = macSendOf(app.snapshot(), clock_.unixSeconds());
  if (!to || to->host.empty()) return fail(cantReach);
  if (auto hp = splitHostPort(to->host)) to->host = hp->first;
  if (!safeFileName(name)) return fail("Invalid file name");
  std::string nonce = randHex(16);

  httpClientRequest req = to->route("POST", "/v1/file", labels::file, {nonce, name});
  req.timeout = sendTimeout;
  req.maxReply = 1 << 20;
  req.bodySource = std::move(source);
  req.bodyLength = length;
  req.headers.set("Content-Type", "application/octet-stream");
  req.headers.set("X-TQ-Nonce", nonce);
  req.headers.set("X-TQ-Name", encodeFileName(name));
  if (unzip) req.headers.set("X-TQ-Unzip", "1");
  auto res = system_->send(req);
  if (!res) return fail("Couldn’t send: " + res.error().msg);
  if (res->status != 200) return fail(notAccepted);
  auto j = parseJSON(std::string_view(res->body).substr(0, 4096));
  if (!j || !j->is_object()) return std::string();
  auto it = j->find("name");
  return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
}

httpResponse fileBridge::hSendFile(App& app, httpRequest& req, httpExchange& ex) {
  if (req.method != "POST" || !panelHeaderOK(req)) return httpResponse::text(403, "forbidden");
  std::string name = decodeFileName(req.headers.get("X-TQ-Name"));
  bool unzip = req.headers.get("X-TQ-Unzip") == "1";
  long long length = -1;
  if (req.headers.get("Transfer-Encoding").empty()) {
    std::string cl = req.headers.get("Content-Length");
    length = cl.empty() ? 0 : parseTS(cl);
    if (length < 0) length = -1;
  }
  auto answer = [](const result<std::string>& r) {
    if (!r) return writeJSON(json{{"ok", false}, {"msg", r.error().msg}});
    return writeJSON(json{{"ok", true}, {"msg", *r}});
  };
  auto sent = sendToPeer(
      app, name, [&ex](char* buf, size_t n) { return ex.readBodySome(buf, n); }, length, unzip);
  if (!sent) return answer(sent);
  std::string after = req.headers.get("X-TQ-After");
  if (after == "open") return answer(fail("Only on the Mac"));
  if (after == "reveal") (void)app.requestPeer("revealReceived", json{{"name", *sent}}, false);
  return answer(sent);
}

void fileBridge::registerFiles(App& app, httpServer& s) {
  httpRouteOptions streamed;
  streamed.deferBody = true;  // streamed on to the Mac, never held here
  auto h = [this, &app](httpRequest& r, httpExchange& e) { return hSendFile(app, r, e); };
  s.handle("/api/send", h, streamed);
  s.handle("/api/remote/sendfile", h, streamed);
}

std::vector<receivedFile> fileBridge::receivedFiles() {
  std::lock_guard lk(listMu_);
  std::vector<receivedFile> out;
  for (const auto& f : received_)
    if (present(utf8Path(f.Path))) out.push_back(f);
  if (!out.empty()) return out;
  std::error_code ec;
  const fs::path& dir = dir_;
  for (fs::directory_iterator it(fsLong(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2) || e2) continue;
    std::string name = pathUtf8(it->path().filename());
    if (name.ends_with(partSuffix)) continue;
    auto size = it->file_size(e2);
    if (e2) continue;
    auto mtime = it->last_write_time(e2);
    if (e2) continue;
    auto sys = std::chrono::file_clock::to_sys(mtime);
    out.push_back(receivedFile{.Name = name,
                               .Path = pathUtf8(dir / utf8Path(name)),
                               .Size = static_cast<long long>(size),
                               .At = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count(),
                               .From = ""});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.At > b.At; });
  if (out.size() > keepReceived) out.resize(keepReceived);
  return out;
}

result<void> fileBridge::revealReceived(const std::string& name) {
  const fs::path& dir = dir_;
  if (name.empty()) {
    std::error_code ec;
    fs::create_directories(fsLong(dir), ec);
    return system_->reveal(dir, nullptr);
  }
  auto safe = safeFileName(name);
  if (!safe) return fail("file not found");
  fs::path p = dir / utf8Path(*safe);
  if (!present(p)) return fail("file not found");
  return system_->reveal(dir, &p);
}

}  // namespace kv
