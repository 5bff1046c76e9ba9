#include "upkeep/updater.h"

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/readonly.h"
#include "base/scope.h"
#include "core/app.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr size_t copyPiece = 256 << 10;

std::string pathText(const fs::path& p) {
  auto u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

std::string errText(const std::string& step, const std::error_code& ec) { return step + ": " + ec.message(); }

uint32_t le32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
uint16_t le16(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

bool readExact(const readAtFn& readAt, uint64_t at, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = readAt(at + got, buf + got, n - got);
    if (!r || *r == 0) return false;
    got += *r;
  }
  return true;
}

}  // namespace

std::optional<uint16_t> peMachine(const readAtFn& readAt, uint64_t size) {
  char dos[64];
  if (size < sizeof dos || !readExact(readAt, 0, dos, sizeof dos)) return std::nullopt;
  if (dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
  uint64_t at = le32(dos + 0x3C);
  // The signature and the file header (20 bytes) must lie inside the file.
  char head[24];
  if (at < 4 || at + sizeof head > size || !readExact(readAt, at, head, sizeof head)) return std::nullopt;
  if (std::memcmp(head, "PE\0\0", 4) != 0) return std::nullopt;
  uint16_t optionalSize = le16(head + 20);
  if (at + sizeof head + optionalSize > size) return std::nullopt;
  return le16(head + 4);
}

std::string planJSON(const updatePlan& p) {
  json moves = json::array();
  for (auto& m : p.Moves) moves.push_back(json{{"Source", m.Source}, {"Target", m.Target}, {"Backup", m.Backup}});
  json j{{"Moves", moves}, {"Executable", p.Executable}, {"Version", p.Version}, {"UI", p.UI}};
  return j.dump();
}

result<updatePlan> parsePlan(std::string_view text) {
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return fail("plan: not a JSON object");
  // Keys match without regard to case, as the plan's other readers do.
  auto field = [&](const json& o, std::string_view name) -> const json* {
    for (auto it = o.begin(); it != o.end(); ++it)
      if (it.key().size() == name.size() && std::equal(name.begin(), name.end(), it.key().begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return &it.value();
    return nullptr;
  };
  auto text_ = [&](const json& o, std::string_view name, std::string& out) -> bool {
    const json* v = field(o, name);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  updatePlan p;
  if (!text_(*j, "Executable", p.Executable) || !text_(*j, "Version", p.Version)) return fail("plan: bad text");
  if (const json* ui = field(*j, "UI"); ui && !ui->is_null()) {
    if (!ui->is_number_integer()) return fail("plan: bad UI");
    p.UI = ui->get<long long>();
  }
  if (const json* m = field(*j, "Moves"); m && !m->is_null()) {
    if (!m->is_array()) return fail("plan: bad Moves");
    for (auto& e : *m) {
      if (!e.is_object()) return fail("plan: bad move");
      updateMove mv;
      if (!text_(e, "Source", mv.Source) || !text_(e, "Target", mv.Target) || !text_(e, "Backup", mv.Backup))
        return fail("plan: bad move");
      p.Moves.push_back(std::move(mv));
    }
  }
  return p;
}

result<std::vector<updateMove>> prepareUpdateMoves(const fs::path& exe, const fs::path& plan,
                                                   const fs::path& download) {
  {
    auto f = readOnlyFile::open(download);
    if (!f) return fail(updaterTexts::notWindowsApp);
    auto machine = peMachine([&](uint64_t at, char* buf, size_t n) { return (*f)->readAt(at, buf, n); }, (*f)->size());
    if (!machine) return fail(updaterTexts::notWindowsApp);
    if (*machine != machineX64) return fail(updaterTexts::notX64);
  }  // closed before it is renamed
  fs::path next = plan / "Tesmora.next.exe";
  std::error_code ec;
  fs::rename(download, next, ec);
  if (ec) return fail(errText("rename " + pathText(download), ec));
  return std::vector<updateMove>{{pathText(next), pathText(exe), pathText(plan / "Tesmora.previous.exe")}};
}

result<fs::path> copyUpdateRunner(const fs::path& exe, const fs::path& plan) {
  auto in = readOnlyFile::open(exe);
  if (!in) return fail(in.error());
  std::string s = pathText(exe);
  size_t dot = s.rfind('.');
  std::string ext = dot == std::string::npos || s.find_first_of("\\/", dot) != std::string::npos ? "" : s.substr(dot);
  fs::path runner = plan / fs::u8path("runner" + ext);
  std::error_code ec;
  if (fs::exists(runner, ec)) return fail("create " + pathText(runner) + ": file exists");
  std::ofstream out(runner, std::ios::binary | std::ios::trunc);
  if (!out) return fail("create " + pathText(runner) + ": cannot create");
  fs::permissions(runner, fs::perms::owner_all, fs::perm_options::replace, ec);
  std::string buf(copyPiece, '\0');
  std::optional<Error> copyErr;
  for (uint64_t at = 0;;) {
    auto n = (*in)->readAt(at, buf.data(), buf.size());
    if (!n) {
      copyErr = n.error();
      break;
    }
    if (*n == 0) break;
    out.write(buf.data(), static_cast<std::streamsize>(*n));
    if (!out) {
      copyErr = Error("write " + pathText(runner) + ": failed");
      break;
    }
    at += *n;
  }
  out.close();
  bool closeFailed = out.fail() && !copyErr;
  if (copyErr && out.fail()) return fail(copyErr->msg + "; close " + pathText(runner) + ": failed");
  if (copyErr) return fail(*copyErr);
  if (closeFailed) return fail("close " + pathText(runner) + ": failed");
  return runner;
}

void removeOldPlanFolders(const fs::path& exeDir) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  for (auto it = fs::directory_iterator(exeDir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = pathText(it->path().filename());
    std::error_code e2;
    if (!name.starts_with(planPrefix) || !it->is_directory(e2) || it->is_symlink(e2)) continue;
    found.emplace_back(fs::last_write_time(it->path(), e2), it->path());
  }
  if (found.size() < 2) return;
  std::sort(found.begin(), found.end());
  found.pop_back();  // the newest stays
  for (auto& [t, p] : found) fs::remove_all(p, ec);
}

// ---- beginUpdate.

struct exitLatch {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
};

updater::updater(std::shared_ptr<updates> sources, updaterEnv env)
    : src_(std::move(sources)), env_(std::move(env)), exit_(std::make_shared<exitLatch>()) {}

updater::~updater() = default;

void updater::answered() {
  std::lock_guard lk(exit_->mu);
  exit_->answered = true;
  exit_->cv.notify_all();
}

result<std::string> updater::beginUpdate(App& app) {
  std::unique_lock lk(guard_, std::try_to_lock);
  if (!lk.owns_lock()) return fail(updaterTexts::busy);
  auto v = prepare(app, "");
  if (!v || v->empty()) return v;
  // The process ends once the caller's answer is out, never before.
  std::thread([latch = exit_, exitFn = env_.exitProcess, wait = env_.answerWait] {
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::unique_lock l(latch->mu);
    latch->cv.wait_until(l, start + wait, [&] { return latch->answered; });
    l.unlock();
    if (exitFn) exitFn(0);
  }).detach();
  return v;
}

result<std::string> updater::prepare(App& app, const std::string&) {
  appUpdatePeer peer(app);
  auto opened = src_->openUpdate(peer);
  if (!opened) return fail(opened.error());
  if (!opened->stream) return std::string();
  std::unique_ptr<packageStream> stream = std::move(opened->stream);

  fs::path exe = env_.executable ? env_.executable() : fs::path();
  if (exe.empty()) return fail("Couldn’t find the running program's file");
  fs::path dir = exe.parent_path();
  std::error_code ec;
  if (env_.freeSpace) {
    // The package, its copy of the runner and a little room to spare.
    uint64_t need = maxPackage + fs::file_size(exe, ec) + (16ull << 20);
    if (auto free = env_.freeSpace(dir); free && *free < need) return fail(updaterTexts::noSpace);
  }
  fs::path plan;
  for (int i = 0; i < 20 && plan.empty(); i++) {
    fs::path p = dir / (std::string(planPrefix) + std::to_string(randomBelow(1000000000u)));
    if (fs::create_directory(p, ec)) plan = p;
    if (ec) return fail(errText("create the update folder", ec));
  }
  if (plan.empty()) return fail("create the update folder: no free name");
  fs::permissions(plan, fs::perms::owner_all, fs::perm_options::replace, ec);
  bool keep = false;
  scopeExit removePlan([&] {
    std::error_code e;
    if (!keep) fs::remove_all(plan, e);
  });

  fs::path download = plan / "download";
  uint64_t copied = 0;
  bool broken = false;
  std::string digest;
  {
    std::ofstream out(download, std::ios::binary | std::ios::trunc);
    if (!out) return fail("create " + pathText(download) + ": cannot create");
    fs::permissions(download, fs::perms::owner_all, fs::perm_options::replace, ec);
    sha256Stream sum;
    std::string buf(copyPiece, '\0');
    while (copied <= maxPackage) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), maxPackage + 1 - copied));
      auto n = stream->read(buf.data(), want);
      if (!n) {
        broken = true;
        break;
      }
      if (*n == 0) break;
      out.write(buf.data(), static_cast<std::streamsize>(*n));
      if (!out) {
        broken = true;
        break;
      }
      sum.add(std::string_view(buf.data(), *n));
      copied += *n;
    }
    out.close();
    if (out.fail()) broken = true;
    digest = sum.hex();
  }
  stream.reset();
  auto art = opened->artifacts.find(ownPlatform);
  std::string want = art == opened->artifacts.end() ? "" : art->second.SHA256;
  if (broken || copied == 0 || copied > maxPackage || digest != want) return fail(updaterTexts::integrity);

  auto moves = prepareUpdateMoves(exe, plan, download);
  if (!moves) return fail(moves.error());
  updatePlan p{*moves, pathText(exe), opened->version, app.snapshot().uiPort};
  fs::path planFile = plan / "plan.json";
  if (auto w = writeFilePrivate(planFile, planJSON(p)); !w) return fail(w.error());
  auto runner = copyUpdateRunner(exe, plan);
  if (!runner) return fail(runner.error());
  detachedSpec spec;
  spec.exe = pathText(*runner);
  spec.args = {"--finish-update", pathText(planFile)};
  spec.hidden = true;
  if (!env_.startRunner) return fail("start the update runner: not available");
  if (auto s = env_.startRunner(spec); !s) return fail(s.error());
  keep = true;
  return opened->version;
}

}  // namespace kv
