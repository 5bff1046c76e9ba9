// Files dropped from the Mac into a PC window: the Mac uploads each file of
// its drag to /v1/drop, staged under a batch id in the drop folder, and then
// asks for the drop, which is made as a real OLE drag of the staged
// top-level items into the window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/taskgroup.h"
#include "base/tasks.h"
#include "base/threadsafety.h"
#include "bridge/diskreserve.h"
#include "bridge/dragdrop.h"
#include "bridge/peerparts.h"

namespace kv {

class App;

// 1 to 40 ASCII letters, digits and "-".
bool validBatch(std::string_view id);

// A relative name from the Mac ("\" and "/" both separate): empty and "."
// parts left out, its parts joined with "\". Nothing when a part is ".."
// or breaks the name rules, or when no part is left.
std::optional<std::string> cleanRel(std::string_view name);

// A cleaned name below folder, one element per part.
std::filesystem::path belowFolder(const std::filesystem::path& folder, std::string_view cleaned);

// The system's temporary folder joined with "Tesmora Drop".
std::filesystem::path dropRoot();

// Removes every entry of root (with all below it) last changed more than
// 24 h ago; entries whose time can't be read stay.
void cleanOldDrops(const std::filesystem::path& root);

class dropBridge final : public bridgeDropPart {
 public:
  struct options {
    Clock& clock;
    std::function<std::filesystem::path()> root{};                         // required; the agent's is dropRoot
    std::shared_ptr<dragDrop> ole = std::make_shared<dragDropNotBuilt>();  // agent/ hands in systemDragDrop
    // The largest file one upload may carry.
    uint64_t maxFile = 16ull << 30;
    // The most the drop folder holds in all, staged files and uploads in
    // flight together.
    uint64_t maxTotal = 32ull << 30;
    spaceFn space = spaceNotBuilt;  // the volume's space; agent/ hands in spaceOf
  };
  explicit dropBridge(options o);

  std::filesystem::path root() const { return root_(); }

  // POST /v1/drop: one file of a batch.
  httpResponse hDrop(App& app, httpRequest& req, httpExchange& ex) override;
  // Drops the staged top-level items of the batch; logs what happened.
  void dropFiles(uint64_t window, const std::string& batch, const std::vector<std::string>& names, int32_t x, int32_t y,
                 bool relative);
  // The --drop-test mode: one item of a batch at a screen point, the log on
  // standard output. The exit code.
  int dropTest(const std::string& batch, const std::string& name, long long x, long long y);

 private:
  Clock& clock_;
  std::function<std::filesystem::path()> root_;
  std::shared_ptr<dragDrop> ole_;
  // Claims a batch for the address that staged into it first; the address
  // that has it (origin when it is new). The newest batches are remembered.
  std::string claimBatch(const std::string& batch, const std::string& origin);
  // Room for bytes more in the drop folder (in flight until given back).
  bool takeTotal(const std::filesystem::path& root, uint64_t bytes);
  void giveTotal(uint64_t bytes);

  uint64_t maxFile_;
  uint64_t maxTotal_;
  diskReserve reserve_;
  std::mutex stateMu_;
  std::vector<std::pair<std::string, std::string>> owners_ KV_GUARDED_BY(stateMu_);  // (batch, origin), oldest first
  uint64_t inFlight_ KV_GUARDED_BY(stateMu_) = 0;
  taskGroup cleaning_;  // last: the clean-ups end before the rest goes
};

}  // namespace kv
