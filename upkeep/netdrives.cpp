#include "upkeep/netdrives.h"

#include "base/ascii.h"

namespace kv {

std::string winErrText(uint32_t code) {
  switch (code) {
    case 5:
      return "Access denied";
    case 51:
    case 53:
    case 59:
    case 64:
    case 121:
      return "Network path not found";
    case 67:
      return "Share not found (sharing may not be set up on the other computer)";
    case 85:
      return "Drive letter in use";
    case 86:
    case 1326:
      return "Incorrect user name or password";
    case 1219:
      return "There’s an open connection to this computer as a different user. Close it first";
    case 1327:
      return "Account restriction (the other account’s password can’t be empty)";
    case 1330:
    case 1907:
      return "The other account’s password has expired";
    case 1331:
      return "The other account is disabled";
    case 1909:
      return "The other account is locked";
    case 2401:
      return "There are open files on the disk";
    default:
      return "Windows error code " + std::to_string(code);
  }
}

bool uncNameOK(const std::string& name) {
  if (name.empty() || name.size() > 255 || name.find("..") != std::string::npos) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':') return false;
  return true;
}

namespace {

constexpr uint32_t errAlreadyAssigned = 85;
constexpr uint32_t errSessionCredentialConflict = 1219;
constexpr uint32_t errNotConnected = 2250;

driveErr winError(uint32_t code) { return driveErr{winErrText(code), code}; }

std::string upper(std::string s) {
  for (auto& c : s) c = asciiUpper(c);
  return s;
}

}  // namespace

netDrives::netDrives(std::shared_ptr<wnetApi> api, std::function<std::vector<Share>()> shares)
    : api_(std::move(api)), shares_(std::move(shares)) {}

std::expected<std::string, uint32_t> netDrives::connOf(const std::string& local) {
  std::string remote;
  uint32_t code = api_->getConnection(local, remote);
  if (code != 0) return std::unexpected(code);
  return remote;
}

std::vector<Mount> netDrives::listMounts() {
  std::vector<Mount> out;
  for (char l = 'A'; l <= 'Z'; ++l) {
    std::string drive = std::string(1, l) + ":";
    auto remote = connOf(drive);
    if (!remote) continue;
    std::string_view r = *remote;
    if (r.starts_with("\\\\")) r.remove_prefix(2);
    auto bs = r.find('\\');
    if (bs == std::string_view::npos) continue;
    out.push_back(Mount{.host = std::string(r.substr(0, bs)), .share = std::string(r.substr(bs + 1)), .target = drive});
  }
  return out;
}

bool netDrives::letterFree(const std::string& drive) {
  if (drive.size() != 2 || drive[1] != ':') return false;
  char l = asciiUpper(drive[0]);
  if (l < 'A' || l > 'Z') return false;
  if (api_->logicalDrives() & (1u << (l - 'A'))) return false;
  std::string remote;
  return api_->getConnection(std::string(1, l) + ":", remote) == errNotConnected;
}

std::vector<std::string> netDrives::pickLetters(const std::string& preferred) {
  std::vector<std::string> out;
  std::string pref;
  if (preferred.size() == 2 && preferred[1] == ':') {
    pref = std::string(1, asciiUpper(preferred[0])) + ":";
    if (letterFree(pref)) out.push_back(pref);
  }
  for (char l = 'Z'; l >= 'G'; --l) {
    std::string d = std::string(1, l) + ":";
    if (d != pref && letterFree(d)) out.push_back(d);
  }
  return out;
}

uint32_t netDrives::addConn(const std::string& local, const std::string& remote, const std::string& user,
                            const std::string& pass) {
  return api_->addConnection(local, remote, !user.empty(), user, pass);
}

std::vector<std::string> netDrives::connectionsTo(const std::string& host) {
  std::vector<std::string> out;
  std::string prefix = asciiLower("\\\\" + host + "\\");
  for (const auto& [local, remote] : api_->connections())
    if (asciiLower(remote).starts_with(prefix)) out.push_back(local.empty() ? remote : local);
  return out;
}

void netDrives::cancelConn(const std::string& name) { (void)api_->cancelConnection(name, false); }

void netDrives::setDriveLabel(const std::string& host, const std::string& share, const std::string& label) {
  if (label.empty()) return;
  api_->setMountLabel("##" + host + "#" + share, label);
}

driveResult<std::string> netDrives::mountShare(const std::string& host, const std::string& share,
                                               const std::string& user, const std::string& password,
                                               const std::string& label, const std::string& preferred) {
  // A name from the Mac never reshapes the path (no "\\host\a\..\b").
  if (!uncNameOK(host) || !uncNameOK(share)) return std::unexpected(driveErr{"Invalid share name", 0});
  const std::string remote = "\\\\" + host + "\\" + share;
  auto letters = pickLetters(preferred);
  if (letters.empty()) return std::unexpected(driveErr{"No free drive letters left", 0});
  uint32_t code = 0;
  for (std::size_t i = 0; i < letters.size() && i < 5; ++i) {
    const std::string& drive = letters[i];
    code = addConn(drive, remote, user, password);
    if (code == errSessionCredentialConflict) {
      // A connection to that server exists under other credentials: reuse it.
      code = addConn(drive, remote, "", "");
      if (code != 0 && code != errAlreadyAssigned) {
        // Only what this agent mapped itself, and the server's IPC$, are
        // closed, and never with open files.
        std::set<std::string> own;
        {
          std::lock_guard lk(mu_);
          own = own_;
        }
        for (const auto& name : connectionsTo(host))
          if (own.count(upper(name))) cancelConn(name);
        cancelConn("\\\\" + host + "\\IPC$");
        code = addConn(drive, remote, user, password);
      }
    }
    if (code == 0) {
      {
        std::lock_guard lk(mu_);
        own_.insert(drive);
      }
      setDriveLabel(host, share, label);
      return drive;
    }
    if (code == errAlreadyAssigned && i + 1 < letters.size() && i + 1 < 5) continue;
    break;
  }
  return std::unexpected(winError(code));
}

driveResult<void> netDrives::unmountShare(const std::string&, const std::string&, const std::string& drive,
                                          bool force) {
  uint32_t code = api_->cancelConnection(drive, force);
  if (code != 0 && code != errNotConnected) return std::unexpected(winError(code));
  std::lock_guard lk(mu_);
  own_.erase(upper(drive));
  return {};
}

std::vector<Share> netDrives::localShares(const std::vector<Share>&) {
  return shares_ ? shares_() : std::vector<Share>{};
}

}  // namespace kv
