// Mapping the Mac's SMB shares to drive letters and removing them again,
// over the system's network-provider calls (a seam, so the rules run and are
// tested anywhere), and Windows error codes as short user sentences.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/drives.h"

namespace kv {

// The user sentence for a Windows error code of a drive mapping.
std::string winErrText(uint32_t code);

// Whether a host or share name may go into a UNC path: not empty, no
// backslash, slash, colon, ".." or control character.
bool uncNameOK(const std::string& name);

// The network-provider calls and the drive bits, one to one.
class wnetApi {
 public:
  virtual ~wnetApi() = default;
  // WNetGetConnectionW on a local name ("Z:"): the code; remote filled on 0.
  virtual uint32_t getConnection(const std::string& local, std::string& remote) = 0;
  // GetLogicalDrives: bit 0 is A.
  virtual uint32_t logicalDrives() = 0;
  // WNetAddConnection2W of a disk, flags 0; without credentials when
  // withCred is false (the current Windows credentials, or a connection
  // that exists already).
  virtual uint32_t addConnection(const std::string& local, const std::string& remote, bool withCred,
                                 const std::string& user, const std::string& pass) = 0;
  // WNetCancelConnection2W, flags 0.
  virtual uint32_t cancelConnection(const std::string& name, bool force) = 0;
  // Every connected resource as (local name, remote name); empty when the
  // enumeration cannot open.
  virtual std::vector<std::pair<std::string, std::string>> connections() = 0;
  // The REG_SZ "_LabelFromReg" under HKCU's MountPoints2 key of that name.
  virtual void setMountLabel(const std::string& keyName, const std::string& label) = 0;
};

// The WNet calls of this system (nullptr where there are none).
std::shared_ptr<wnetApi> systemWnet();

class netDrives final : public drives {
 public:
  // shares: the PC's own shares (the sharing set-up's listing).
  netDrives(std::shared_ptr<wnetApi> api, std::function<std::vector<Share>()> shares);

  std::vector<Mount> listMounts() override;
  driveResult<std::string> mountShare(const std::string& host, const std::string& share, const std::string& user,
                                      const std::string& password, const std::string& label,
                                      const std::string& preferred) override;
  driveResult<void> unmountShare(const std::string& host, const std::string& share, const std::string& drive,
                                 bool force) override;
  std::vector<Share> localShares(const std::vector<Share>& stored) override;

  // The remote name connected to a local name, or the Windows code.
  std::expected<std::string, uint32_t> connOf(const std::string& local);
  bool letterFree(const std::string& drive);
  std::vector<std::string> pickLetters(const std::string& preferred);
  uint32_t addConn(const std::string& local, const std::string& remote, const std::string& user,
                   const std::string& pass);
  std::vector<std::string> connectionsTo(const std::string& host);
  // Cancels one connection without force (open files keep it), ignoring
  // the outcome.
  void cancelConn(const std::string& name);
  void setDriveLabel(const std::string& host, const std::string& share, const std::string& label);

 private:
  std::shared_ptr<wnetApi> api_;
  std::function<std::vector<Share>()> shares_;
  std::mutex mu_;
  std::set<std::string> own_;  // drives this process mapped, upper case
};

// The agent's drives: netDrives over the system's calls, or the core's
// "not available" drives where there are none.
std::shared_ptr<drives> systemNetDrives(std::function<std::vector<Share>()> shares);

}  // namespace kv
