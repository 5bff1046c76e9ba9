#include "upkeep/updater.h"

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/pathtext.h"
#include "base/readonly.h"
#include "base/scope.h"
#include "base/selfexe.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr size_t copyPiece = 256 << 10;

std::string stepErr(const std::string& step, const std::error_code& ec) { return step + ": " + ec.message(); }

}  // namespace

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
  if (ec) return fail(stepErr("rename " + pathUtf8(download), ec));
  return std::vector<updateMove>{{pathUtf8(next), pathUtf8(exe), pathUtf8(plan / "Tesmora.previous.exe")}};
}

result<fs::path> copyUpdateRunner(const fs::path& exe, const fs::path& plan) {
  auto in = readOnlyFile::open(exe);
  if (!in) return fail(in.error());
  std::string s = pathUtf8(exe);
  size_t dot = s.rfind('.');
  std::string ext = dot == std::string::npos || s.find_first_of("\\/", dot) != std::string::npos ? "" : s.substr(dot);
  fs::path runner = plan / fs::u8path("runner" + ext);
  std::error_code ec;
  if (fs::exists(runner, ec)) return fail("create " + pathUtf8(runner) + ": file exists");
  std::ofstream out(runner, std::ios::binary | std::ios::trunc);
  if (!out) return fail("create " + pathUtf8(runner) + ": cannot create");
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
      copyErr = Error("write " + pathUtf8(runner) + ": failed");
      break;
    }
    at += *n;
  }
  out.close();
  bool closeFailed = out.fail() && !copyErr;
  if (copyErr && out.fail()) return fail(copyErr->msg + "; close " + pathUtf8(runner) + ": failed");
  if (copyErr) return fail(*copyErr);
  if (closeFailed) return fail("close " + pathUtf8(runner) + ": failed");
  return runner;
}

void removeOldPlanFolders(const fs::path& exeDir) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  for (auto it = fs::directory_iterator(exeDir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = pathUtf8(it->path().filename());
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
  std::condition_variable_any cv;
  bool answered = false;
};

updater::updater(std::shared_ptr<updates> sources, std::shared_ptr<updaterSystem> sys, Clock& clock,
                 std::chrono::milliseconds answerWait)
    : src_(std::move(sources)),
      sys_(std::move(sys)),
      clock_(clock),
      answerWait_(answerWait),
      exit_(std::make_shared<exitLatch>()) {}

updater::~updater() = default;

void updater::answered() {
  std::lock_guard lk(exit_->mu);
  exit_->answered = true;
  exit_->cv.notify_all();
}

result<std::string> updater::beginUpdate(updaterHost& host) {
  std::unique_lock lk(guard_, std::try_to_lock);
  if (!lk.owns_lock()) return fail(updaterTexts::busy);
  auto v = prepare(host);
  if (!v || v->empty()) return v;
  // The process ends once the caller's answer is out, never before.
  host.spawn([latch = exit_, sys = sys_, &clock = clock_, wait = answerWait_] {
    auto start = clock.now();
    clock.sleepFor(std::chrono::milliseconds(300));
    std::unique_lock l(latch->mu);
    clock.waitUntil(l, latch->cv, {}, start + wait, [&] { return latch->answered; });
    l.unlock();
    sys->exitProcess(0);
  });
  return v;
}

result<std::string> updater::prepare(updaterHost& host) {
  auto opened = src_->openUpdate(host.peer());
  if (!opened) return fail(opened.error());
  if (!opened->stream) return std::string();
  std::unique_ptr<packageStream> stream = std::move(opened->stream);

  fs::path exe = sys_->executable();
  if (exe.empty()) return fail("Couldn’t find the running program's file");
  fs::path dir = exe.parent_path();
  std::error_code ec;
  {
    // The package, its copy of the runner and a little room to spare.
    uint64_t need = maxPackage + fs::file_size(exe, ec) + (16ull << 20);
    if (auto free = sys_->freeSpace(dir); free && *free < need) return fail(updaterTexts::noSpace);
  }
  fs::path plan;
  for (int i = 0; i < 20 && plan.empty(); i++) {
    fs::path p = dir / (std::string(planPrefix) + std::to_string(randomBelow(1000000000u)));
    if (fs::create_directory(p, ec)) plan = p;
    if (ec) return fail(stepErr("create the update folder", ec));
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
    if (!out) return fail("create " + pathUtf8(download) + ": cannot create");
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
  updatePlan p{*moves, pathUtf8(exe), opened->version, host.uiPort()};
  fs::path planFile = plan / "plan.json";
  if (auto w = writeFilePrivate(planFile, planJSON(p)); !w) return fail(w.error());
  auto runner = copyUpdateRunner(exe, plan);
  if (!runner) return fail(runner.error());
  detachedSpec spec;
  spec.exe = pathUtf8(*runner);
  spec.args = {"--finish-update", pathUtf8(planFile)};
  spec.hidden = true;
  if (auto s = sys_->startRunner(spec); !s) return fail(s.error());
  keep = true;
  return opened->version;
}

namespace {

class systemUpdaterParts final : public updaterSystem {
 public:
  explicit systemUpdaterParts(std::function<void(int)> exit) : exit_(std::move(exit)) {}
  fs::path executable() override { return selfExecutable(); }
  result<void> startRunner(const detachedSpec& spec) override { return startDetached(spec); }
  void exitProcess(int code) override {
    if (exit_) exit_(code);
  }
  std::optional<uint64_t> freeSpace(const fs::path& dir) override {
    std::error_code ec;
    auto s = fs::space(dir, ec);
    if (ec) return std::nullopt;
    return s.available;
  }

 private:
  std::function<void(int)> exit_;
};

}  // namespace

std::shared_ptr<updaterSystem> systemUpdater(std::function<void(int)> exitProcess) {
  return std::make_shared<systemUpdaterParts>(std::move(exitProcess));
}

}  // namespace kv
