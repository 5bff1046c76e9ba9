// The file part's system side: requests over the network, the volume's
// space as the file system reports it, and the desktop's file manager.
#include "bridge/files.h"
#include "bridge/filesys.h"

namespace kv {

namespace {

class fileSystemSide final : public fileBridgeSystem {
 public:
  result<httpClientResponse> send(const httpClientRequest& req) override { return httpDo(req); }
  result<volumeSpace> space(const std::filesystem::path& path) override { return spaceOf(path); }
  result<void> reveal(const std::filesystem::path& folder, const std::filesystem::path* select) override {
    return showInFileManager(folder, select);
  }
};

}  // namespace

std::shared_ptr<fileBridgeSystem> systemFileBridge() { return std::make_shared<fileSystemSide>(); }

}  // namespace kv
