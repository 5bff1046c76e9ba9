// Memory for video: how much Windows can still commit, whether the page file
// has a fixed size, the verdict the doctor and the Mac show, and the one
// elevated fix that lets Windows manage the page file again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/elevation.h"
#include "core/handlers.h"

namespace kv {

// What a failed measurement reports to the window streamer: plenty.
inline constexpr int64_t commitUnknownMB = 1048576;
inline constexpr int64_t fixedPagefileMinMB = 4096;
inline constexpr int64_t managedPagefileMinMB = 1536;

namespace memoryTexts {
inline constexpr const char* unmeasured = "Couldn’t measure free memory";
inline constexpr const char* fixed = memoryFixTexts::done;
}  // namespace memoryTexts

// The free commit in whole MiB, from one system call; an error naming the
// call when it fails.
result<int64_t> measureCommitFreeMB();
// The same for the window streamer: commitUnknownMB when it fails (logged
// once).
int64_t commitFreeMB();

// The page-file entries of the registry's "PagingFiles" value; nothing when
// the key or the value is not there or is no list, an error naming the
// registry step when it can't be read.
result<std::optional<std::vector<std::string>>> readPagingFiles();
// Whether an entry list names a page file of fixed size. Each entry is a
// path followed by its initial and largest size; a path may hold blanks,
// so the sizes are the last two fields.
bool pagingFilesFixed(const std::vector<std::string>& entries);
bool pagefileFixed();

struct memoryVerdict {
  bool ok = true;
  std::string detail;
  std::string fix;  // "memory" or empty
  bool operator==(const memoryVerdict&) const = default;
};
// The verdict for a measured free commit (nothing: not measured).
memoryVerdict memoryVerdictFor(std::optional<int64_t> freeMB, bool fixedPagefile);
// The verdict for this PC now.
memoryVerdict memoryHealth();
// {"ok", "detail", "fix" when not empty}.
json memoryReportJSON(const memoryVerdict& v);

// The page-file fix through the elevated runner, one prompt at a time.
class memoryFixer {
 public:
  explicit memoryFixer(std::shared_ptr<elevation> runner) : runner_(std::move(runner)) {}
  // Waits for the approval and the run; fails at once while another
  // prompt for it is open.
  result<void> fixVirtualMemory();
  bool busy() const { return busy_.load(); }

 private:
  std::shared_ptr<elevation> runner_;
  std::atomic<bool> busy_{false};
};

// The peer side of upkeep: the Mac's "memoryHealth" and "memoryFix", and
// elevated runs, over the one runner and the one fixer of the process.
class upkeepPeerService final : public upkeepService {
 public:
  upkeepPeerService(std::shared_ptr<elevation> runner, std::shared_ptr<memoryFixer> fixer,
                    std::function<memoryVerdict()> health = {});
  // The update routes are the updates' own (the agent puts them in front).
  httpResponse hUpdateArtifact(App& app, httpRequest& req, httpExchange& ex) override {
    return noUpdates_.hUpdateArtifact(app, req, ex);
  }
  result<json> releaseForPeer() override { return noUpdates_.releaseForPeer(); }
  result<json> memoryHealth() override;
  result<void> runElevatedNow(const std::string& body) override;
  result<void> fixVirtualMemory() override { return fixer_->fixVirtualMemory(); }
  bool memoryFixBusy() override { return fixer_->busy(); }

 private:
  std::shared_ptr<elevation> runner_;
  std::shared_ptr<memoryFixer> fixer_;
  std::function<memoryVerdict()> health_;
  upkeepServiceNotBuilt noUpdates_;
};

}  // namespace kv
