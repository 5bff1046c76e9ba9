// Files sent between the two computers outside the video stream: what the
// Mac sends arrives on /v1/file and is stored in the receive folder (ZIP
// archives unpacked when asked), remembered for the panel's list; what the
// user picks in the panel streams straight on to the Mac's /v1/file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/tasks.h"
#include "base/threadsafety.h"
#include "bridge/diskreserve.h"
#include "bridge/peerparts.h"

namespace kv {

class App;

struct receivedFile {
  std::string Name;
  std::string Path;
  long long Size = 0;  // bytes received (an unpacked archive: the archive's)
  long long At = 0;    // Unix seconds
  std::string From;    // the Mac's name; empty for files found by a scan
};
json toJSON(const receivedFile& f);
// The panel's list: null when empty.
json toJSON(const std::vector<receivedFile>& list);

// The folder "Kelvara" in the user's Downloads (USERPROFILE, else HOME).
std::filesystem::path defaultReceiveDir();

// The first free name for name in folder: neither it nor its part file
// exists (anything but a clear "absent" counts as taken). Fails after 10000
// taken candidates.
result<std::filesystem::path> uniquePath(const std::filesystem::path& folder, const std::string& name);

// What moving files needs of the system: the way to the Mac, the free space
// of the receive folder's volume, and the file manager.
class fileBridgeSystem {
 public:
  virtual ~fileBridgeSystem() = default;
  // One request to the Mac; its body may stream from a source.
  virtual result<httpClientResponse> send(const httpClientRequest& req) = 0;
  // The space of the volume that holds path.
  virtual result<volumeSpace> space(const std::filesystem::path& path) = 0;
  // Shows a folder, or a file selected in it (select not null).
  virtual result<void> reveal(const std::filesystem::path& folder, const std::filesystem::path* select) = 0;
};

// No network, no volume and no file manager: nothing is sent, every
// received file is refused, nothing is shown.
class fileBridgeSystemNotBuilt final : public fileBridgeSystem {
 public:
  result<httpClientResponse> send(const httpClientRequest&) override { return fail("not available on this system"); }
  result<volumeSpace> space(const std::filesystem::path&) override { return fail("not available on this system"); }
  result<void> reveal(const std::filesystem::path&, const std::filesystem::path*) override {
    return fail("showing files isn’t available on this system");
  }
};

// This system's (httpDo, spaceOf, showInFileManager); agent/ makes it and
// hands it to the file part.
std::shared_ptr<fileBridgeSystem> systemFileBridge();

class fileBridge final : public bridgeFilesPart {
 public:
  struct options {
    Clock& clock;
    std::filesystem::path receiveDir{};  // required; the agent's is defaultReceiveDir()
    std::shared_ptr<fileBridgeSystem> system = std::make_shared<fileBridgeSystemNotBuilt>();
    uint64_t unzipLimit = 0;  // unzipInto's default when 0
  };
  explicit fileBridge(options o);

  std::filesystem::path receiveDir() const { return dir_; }

  // POST /v1/file from the Mac.
  httpResponse hFile(App& app, httpRequest& req, httpExchange& ex) override;
  // Sends one file to the Mac's /v1/file: the name the Mac stored it under.
  // source fills a buffer as httpClientRequest's bodySource does; length is
  // -1 when unknown.
  result<std::string> sendToPeer(App& app, const std::string& name, std::function<result<size_t>(char*, size_t)> source,
                                 long long length, bool unzip);
  // POST /api/send and /api/remote/sendfile from the control page.
  httpResponse hSendFile(App& app, httpRequest& req, httpExchange& ex);
  // Those two routes on the panel's router.
  void registerFiles(App& app, httpServer& s);

  std::vector<receivedFile> receivedFiles();
  // Removes the part files in the receive folder that no transfer of this
  // process holds: cut off transfers of an earlier run left them. Only the
  // agent calls it, at its start (other process modes receive nothing and
  // do not know the agent's transfers).
  void removeLeftParts();
  // Shows a received file (or, for "", the receive folder) in the file manager.
  result<void> revealReceived(const std::string& name) override;

 private:
  // Adds the nonce unless it is there; forgets ones whose signed time can no
  // longer pass the window.
  bool firstUse(const std::string& nonce, long long ts, long long now);

  void remember(receivedFile f);

  Clock& clock_;
  std::filesystem::path dir_;
  std::shared_ptr<fileBridgeSystem> system_;
  uint64_t unzipLimit_;
  diskReserve reserve_;

  std::mutex nonceMu_;
  std::map<std::string, long long> nonces_ KV_GUARDED_BY(nonceMu_);  // nonce -> signed time
  std::mutex listMu_;
  std::vector<receivedFile> received_ KV_GUARDED_BY(listMu_);
};

}  // namespace kv
