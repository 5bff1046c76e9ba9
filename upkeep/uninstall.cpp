#include "upkeep/uninstall.h"

#include <system_error>

#include "base/log.h"

namespace kv {

result<std::string> uninstallAll(uninstallHost& app, uninstallSharing& sharing, systemPart& systemP,
                                 uninstallSystem& pc) {
  logf("uninstall: started");

  // What needs no approval goes first and stays gone when Windows refuses
  // the rest: the Mac's drives, the saved Mac password and the sign-in.
  app.unmountAll(true);
  (void)pc.deleteSecret();
  if (std::string token = app.accountToken(); !token.empty()) app.signOut(token);

  // The stored sharing account stays until its removal has run: the
  // account it opens is still there after a refusal.
  bool shares = sharing.sharesWereSetUp();
  bool system = systemP.installed();
  result<std::string> unset{std::string()}, disabled{std::string()};
  result<void> batch = sharing.elevatedTogether([&] {
    if (shares) unset = sharing.runUnsetup();
    if (system) disabled = systemP.disableAdminInput();
  });
  std::optional<Error> refused;
  if (!batch)
    refused = batch.error();
  else if (!unset)
    refused = unset.error();
  else if (!disabled)
    refused = disabled.error();
  if (refused) {
    logf("uninstall: refused: %s", refused->msg.c_str());
    // An approved run that stopped part-way has removed some of it already:
    // say exactly what, from what is still there now.
    std::string gone, left;
    auto note = [](std::string& list, const char* what) { list += (list.empty() ? "" : " and ") + std::string(what); };
    if (shares) note(!sharing.sharingLeftOnSystem() ? gone : left, "the disk sharing");
    if (system) note(systemP.installed() ? left : gone, "the part that runs before sign-in");
    if (gone.empty())
      return fail("Windows did not allow the removal (" + refused->msg + "), so nothing was uninstalled");
    return fail("The removal stopped part-way (" + refused->msg + "): " + gone + " removed" +
                (left.empty() ? "" : ", " + left + " still there") + "; the program itself is still installed");
  }

  (void)pc.setAutostart(false);
  pc.restoreDisplay();
  if (auto c = pc.startCleanup(); !c) {
    logf("uninstall: cleanup: %s", c.error().msg.c_str());
    return fail(c.error());
  }
  pc.markStoppedOnPurpose();
  logf("uninstall: done, exiting");
  pc.exitSoon();
  return std::string(removedText);
}

namespace {

bool found(const std::function<result<bool>()>& look) {
  if (!look) return false;
  auto r = look();
  if (!r) {
    logf("uninstall: sharing: %s", r.error().msg.c_str());
    return false;
  }
  return *r;
}

}  // namespace

bool sharesWereSetUp(const std::filesystem::path& shareCredFile, const std::function<result<bool>()>& accountExists,
                     const std::function<result<bool>()>& firewallGroupExists) {
  std::error_code ec;
  if (std::filesystem::exists(shareCredFile, ec)) return true;
  return found(accountExists) || found(firewallGroupExists);
}

}  // namespace kv

namespace kv {

int runUninstallCommand(uint16_t uiPort, uninstallCommandHost& n, Clock& clock) {
  if (!n.confirm()) return 0;
  if (n.alreadyRunning(uiPort)) {
    auto status = n.askAgent(uiPort, agentUninstallLimit);
    if (status == 200) return 0;
    if (status) {
      // Another answer (an older agent without the route, a refusal): the
      // removal is done here instead.
      logf("uninstall: the running agent answered %d; removing from here", *status);
    } else {
      // No answer in time: the agent may still be waiting on the approval
      // prompt. A second removal beside it would fight it, so wait for it to end.
      for (auto waited = std::chrono::seconds(0); waited < agentUninstallLimit; waited += std::chrono::seconds(1)) {
        if (!n.alreadyRunning(uiPort)) return 0;
        clock.sleepFor(std::chrono::seconds(1));
      }
      logf("uninstall: the running agent did not finish");
      return 1;
    }
  }
  auto r = n.uninstallHere();
  if (!r) {
    logf("uninstall: %s", r.error().msg.c_str());
    return 1;
  }
  // The removal's own exit task ends the process before this.
  clock.sleepFor(std::chrono::seconds(1));
  return 0;
}

}  // namespace kv
