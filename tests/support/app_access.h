// Tests' way into the App's private state, for setting up a case or
// looking at what a step left behind. Production code uses the App's named
// operations.
#pragma once

#include "core/app.h"

namespace kv {

// References to each of an App's fields; take mu where the App would.
struct appState {
  std::mutex& mu;
  Config& cfg;
  int& port;
  int& uiPort;
  std::string& pairCode;
  steadyTime& pairExpiry;
  int& pairFails;
  std::map<std::string, seenDev>& seen;
  tsState& ts;
  steadyTime& tsAt;
  std::string& secret;
  int& offline;
  bool& authFailed;
  int& fails;
  steadyTime& retryAfter;
  steadyTime& lastTSScan;
  std::string& mode;
  std::string& addr;
  std::vector<MountState>& mounts;
  std::string& setupMsg;
  std::vector<peerMsg>& outbox;
  bool& firstSetup;
  std::string& failedWith;
  bool& autoCred;
  std::string& shareUser;
  std::string& sharePass;
  std::string& probeErr;
  bool& oneWay;
  std::optional<infoResp>& pushed;
  std::string& pushedHost;
  steadyTime& pushedAt;
  std::vector<Share>& sharesCache;
  steadyTime& sharesCacheAt;
  uint64_t& sharesGen;
  wakeup& kick;
  const appServices& svc;
  const peerServices& handlers;
  taskGroup& msgTasks;
};

struct appTestAccess {
  // True once the system facts have been gathered and kept.
  static bool factsGathered(App& a) {
    std::lock_guard lk(a.mu);
    return a.facts != nullptr;
  }
  static appState of(App& a) {
    return {a.mu,         a.cfg,        a.port,     a.uiPort,      a.pairCode,      a.pairExpiry, a.pairFails,
            a.seen,       a.ts,         a.tsAt,     a.secret,      a.offline,       a.authFailed, a.fails,
            a.retryAfter, a.lastTSScan, a.mode,     a.addr,        a.mounts,        a.setupMsg,   a.outbox,
            a.firstSetup, a.failedWith, a.autoCred, a.shareUser,   a.sharePass,     a.probeErr,   a.oneWay,
            a.pushed,     a.pushedHost, a.pushedAt, a.sharesCache, a.sharesCacheAt, a.sharesGen,  a.kick,
            a.svc,        a.handlers,   a.msgTasks};
  }
};

inline appState inside(App& a) { return appTestAccess::of(a); }

}  // namespace kv
