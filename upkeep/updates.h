// Is there a release newer than this program, and where can its package be
// read: a release published in an "updates" folder on this PC, the account
// service's signed manifest, or the paired Mac, looked at in that order.
// Also the peer route through which the Mac fetches a package from us, and
// the two tasks that watch for updates.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/tasks.h"
#include "core/release.h"
#include "upkeep/packagestream.h"

namespace kv {

class App;

namespace updateTexts {
inline constexpr const char* packageNotFound = "Update package not found";
inline constexpr const char* unverified = "Couldn’t verify the update manifest";
}  // namespace updateTexts

// The platform whose file this program installs.
inline constexpr const char* ownPlatform = "windows-amd64";

// True for a valid version ("1.4.90": three canonical decimal numbers) above
// this program's.
bool newerRelease(std::string_view version);

using artifactMap = std::map<std::string, updateArtifact>;

struct publishedRelease {
  std::filesystem::path folder;  // where its files lie
  std::string version;
  artifactMap artifacts;
};

// The full path of the platform's file of a published release when its name
// is one plain, safe file name and it is a regular file there (no link, no
// folder); else empty.
std::filesystem::path fileFromRelease(const std::filesystem::path& folder, const artifactMap& artifacts,
                                      const std::string& platform);

// An update found: its version and files, and the program file opened.
// Without a stream there is no update.
struct openedUpdate {
  std::string version;
  artifactMap artifacts;
  std::unique_ptr<packageStream> stream;
};

// What the sources need of the paired Mac.
class updatePeer {
 public:
  virtual ~updatePeer() = default;
  // The pair key while a Mac is paired; "" when none is.
  virtual std::string pairedKey() = 0;
  // The Mac's address in use, its peer port and the pair key; nothing while
  // none is paired or it is offline.
  struct link {
    std::string addr;
    int port = 0;
    std::string key;
  };
  virtual std::optional<link> current() = 0;
  // The message kind "updateRelease" sent without queueing: the reply.
  virtual result<std::string> askRelease() = 0;
  // A package request the paired Mac signed over body at now: the App's one
  // check of the Mac's messages, which also refuses a replayed signature.
  virtual bool acceptsRequest(const httpRequest& req, std::string_view body, long long now) = 0;
};

// The App's paired Mac.
class appUpdatePeer final : public updatePeer {
 public:
  explicit appUpdatePeer(App& app) : app_(app) {}
  std::string pairedKey() override;
  std::optional<link> current() override;
  result<std::string> askRelease() override;
  bool acceptsRequest(const httpRequest& req, std::string_view body, long long now) override;

 private:
  App& app_;
};

struct updateEnv {
  std::filesystem::path settingsDir{};  // its "updates" folder is looked in first
  std::filesystem::path programDir{};   // then the running program's own
  releaseCheck account{};               // empty: the account service and the built-in key
  std::function<int()> openStreams{};   // the stream host's streams now open
  Clock& clock;
};

class updates {
 public:
  explicit updates(updateEnv env) : env_(std::move(env)) {}

  // The first "release.json" that reads, parses and has a version; or an
  // empty one.
  publishedRelease readPublishedRelease() const;
  // The account service's verified manifest.
  result<updateRelease> serverRelease() const;
  // The account service's package when its release is newer.
  result<openedUpdate> openServerUpdate() const;
  // The release we offer the paired Mac: the published one, else the
  // account service's, else an empty one.
  updateRelease releaseForPeer() const;
  // The newest update from the first source that has one. A manifest not
  // signed by the maker's key is that error when no other source has one.
  result<openedUpdate> openUpdate(updatePeer& peer) const;

  // Looks for an update (a download it opens is dropped at once) and
  // records its version, "" when none.
  std::string peekUpdate(updatePeer& peer);
  std::string peekedUpdate() const;
  // What the account service's check last announced.
  std::string availableUpdate() const;

  // The panel's watch: a look 15 s after the start and then every 10 minutes.
  void updateWatch(updatePeer& peer, std::stop_token stop);
  // The account service's check, 180 s after the start and then every 6
  // hours; only the first check installs, and only while no stream is open.
  using installer = std::function<result<std::string>()>;
  void updateLoop(const installer& install, std::stop_token stop);

  // GET /v1/update/<platform>, signed by the paired Mac.
  httpResponse hUpdateArtifact(updatePeer& peer, httpRequest& req, httpExchange& ex);

 private:
  result<openedUpdate> openPeerUpdate(updatePeer& peer) const;
  updateEnv env_;
  std::atomic<std::shared_ptr<const std::string>> peeked_{std::make_shared<const std::string>()};
  mutable std::mutex announcedMu_;
  std::string announced_;
};

// updateRelease as JSON, the way the Mac reads it.
json releaseJSON(const updateRelease& r);

}  // namespace kv
