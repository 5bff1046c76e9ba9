// The agent's application object: the live state behind one lock, the
// long-lived tasks and the main loop that finds the paired Mac and keeps its
// shares mapped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/taskgroup.h"
#include "base/tasks.h"
#include "core/appneighbours.h"
#include "core/appnetwork.h"
#include "core/bodybudget.h"
#include "core/config.h"
#include "core/drives.h"
#include "core/handlers.h"
#include "core/macsend.h"
#include "core/replayguard.h"
#include "core/sign.h"
#include "core/tailscale.h"
#include "core/wire.h"

namespace kv {

class App;

// One device heard by beacon.
struct seenDev {
  std::string host;  // the datagram's source IPv4 address
  int port = 0;      // the beacon's "port"
  std::string name;  // the beacon's "name"
  steadyTime at{};   // when the last beacon arrived
};

// A long-lived task; it ends when the token asks it to stop.
using appTask = std::function<void(App&, std::stop_token)>;

// The long-lived tasks of the other parts of the program, in the order
// App::run starts them, each on a thread of its own, before the App's own
// pairing and main loops. A subsystem adds its loops with add(); an empty
// one is skipped.
struct appTasks {
  std::vector<appTask> list;
  void add(appTask t) { list.push_back(std::move(t)); }
  std::size_t size() const { return list.size(); }
};

// The task t, started after the wait on the App's clock (not at all when the
// App stops first).
appTask afterDelay(std::chrono::milliseconds wait, appTask t);

// What the App needs from the world, handed in at creation so tests can
// replace each piece. Every member is set: defaultServices gives the App's
// own tasks with not-built drives and neighbours, and agent/ hands in the
// system's.
struct appServices {
  // The App's time.
  Clock& clock;
  // The network and the keep-awake request (core/appnetwork.h); one for the process.
  std::shared_ptr<appNetwork> net{};
  // The saved credentials and the PC-screen setting (core/appneighbours.h).
  std::shared_ptr<appNeighbours> neighbours{};
  // The network drives; agent/ hands in the system's (defaultServices: not built).
  std::shared_ptr<drives> drv{};
  // Where the replay guard keeps what it let through, so a restart or the
  // sign-in host starts with it; empty: memory only.
  replayFiles replay{};
  appTasks tasks{};
};

// The App's own long-lived tasks (discovery, the peer server) over clock
// and net, with no saved credentials (appNeighboursNotBuilt) and no network
// drives (drivesNotBuilt) until agent/ hands in the system's.
appServices defaultServices(Clock& clock, std::shared_ptr<appNetwork> net);

// The process-wide state-change signal: wakes the heartbeat when the mode
// changes between offline and online.
wakeup& stateChangeSignal();
void kickHeartbeat();

// A plain copy of the App's state, taken under its lock, for readers outside
// core (the panel's status, its remote routes).
struct appSnapshot {
  Config cfg;
  int port = 0;
  int uiPort = 0;
  std::string pairCode;
  steadyTime pairExpiry{};
  std::map<std::string, seenDev> seen;
  tsState ts;
  bool hasSecret = false;  // a Mac password is saved (the password itself is not copied)
  bool authFailed = false;
  bool autoCred = false;
  bool oneWay = false;
  std::string mode;
  std::string addr;
  std::vector<MountState> mounts;
  std::string setupMsg;
  std::string probeErr;
  bool firstSetup = false;
};

// What the PC's self-description reads of the system (ffmpeg, Sunshine, the
// virtual display, the network interfaces, the shares), gathered by the
// App's own task every selfFactsPeriod and after a change, so a request
// only copies it.
struct selfFacts {
  bool remote = false;
  bool vdisplay = false;
  bool native = false;
  std::vector<std::string> macs;
  std::string user;
  std::vector<std::string> addrs;
  std::vector<Share> shares;
};
inline constexpr std::chrono::seconds selfFactsPeriod{3};

// A request the paired Mac signed, as verifyMacRequest passed it.
struct macRequest {
  std::string key;       // the pair key it was signed with
  std::string peerName;  // the paired Mac's name
  std::string from;      // the address the request came from, as the socket reports it
  std::string origin;    // the same, one spelling; "127.0.0.1" for all the fast link bridged
  long long ts = 0;      // its signed time
  long long now = 0;     // our time when it was checked
  bool fresh = false;    // never seen before (a repeat, from its place or of a repeatable route, is not)
};

class App {
 public:
  App(Config cfg, int port, int uiPort, appServices svc, peerServices handlers = {});
  ~App();  // stops and joins the tasks it started
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- The small API other subsystems use instead of taking mu.
  appSnapshot snapshot() const;
  // The pair key while a Mac is paired; "" when none is.
  std::string pairedKey() const;
  // The PC's sharing account that the Mac is handed, set (or, with two
  // empty texts, cleared) together.
  void setShareCred(const std::string& user, const std::string& pass);
  // The one check of a request signed by the paired Mac: a Mac is paired,
  // X-TQ-TS lies within the route's window and X-TQ-Sig matches, in constant
  // time, the route's label followed by the time and each field after a
  // "|". The pair key is copied once, under the lock. Nothing when any test
  // fails.
  // A signature passes again only from the place of its first use, soon
  // after, a bounded number of times, whatever the unsigned fields say
  // (core/replayguard.h). A repeatable route's repeat passes from anywhere
  // with fresh false and must change nothing.
  std::optional<macRequest> verifyMacRequest(const httpRequest& req, const signedRoute& route,
                                             std::initializer_list<std::string_view> fields);
  // The same check for a message of kind with its body (msgSig, under 600 s).
  std::optional<macRequest> verifyMacMessage(const httpRequest& req, std::string_view kind, std::string_view body);
  // What the PC signs its own requests to the paired Mac with: the pair
  // key, the address in use (empty while the Mac is offline) and its peer
  // port, copied once under the lock, and the time from the App's clock.
  // Nothing while no Mac is paired.
  std::optional<macSend> toMac() const;
  // The address a request came from as the socket says; every request the
  // fast link bridged is "127.0.0.1", since its datagrams' source is the
  // sender's choice.
  std::string requestOrigin(const httpRequest& req);
  // Where the replay guard says a request came from: its TCP source
  // address, or the fast-link conversation that the bridge from 127.0.0.1
  // carried it for.
  replayPlace requestPlace(const httpRequest& req);
  // For items the Mac sends in order (clipboard text and pictures): whether
  // one signed at ts is no older than the newest of its kind applied so far.
  bool newestOfKind(std::string_view kind, long long ts);
  // Room for a body read before its signature is checked, for the request's
  // source (core/bodybudget.h); the Mac's known addresses get the most.
  unverifiedRead readUnverifiedBody(httpExchange& ex, const httpRequest& req, std::size_t limit, long long window,
                                    bool inclusive);
  // Runs change under the lock, then saves the settings outside it; saves
  // are made one at a time, in the order of their changes. A failed save
  // puts the settings in memory back as they were (what the file still
  // holds). The save's result, which the caller checks and shows.
  [[nodiscard]] result<void> updateConfig(const std::function<void(Config&)>& change);
  // A change of the settings in memory only: for undoing one whose save failed.
  void amendConfig(const std::function<void(Config&)>& change);
  // Saves the Mac login the user typed; the credential latch and the
  // mapping back-off are cleared so the next pass tries it at once. The
  // settings are written when the user changed; a failed write keeps the
  // password in memory as it was.
  [[nodiscard]] result<void> saveLogin(const std::string& user, const std::string& password);
  // The Mac login password in memory.
  std::string loginSecret() const;
  // Turns automatic mapping on or off; turned on, it starts without back-off.
  [[nodiscard]] result<void> setAutoMount(bool on);
  // Clears the mapping back-off, so the next pass maps at once.
  void retryNow();
  // What the last set-up or undo said, for the panel.
  void setSetupMsg(const std::string& text);
  // The user has set up or put off the first set-up.
  void endFirstSetup();
  // Whether the App started for the first set-up (--first-setup).
  void setFirstSetup(bool on);
  // The peer port; the server notes the one it got when a free one was asked for.
  int peerPort() const;
  void notePeerPort(int p);

  // ---- Messages for the peer's next poll.
  // Files m in the outbox (expired messages go first); false when live
  // messages fill it.
  bool queueForPeer(peerMsg m);
  // Only the newest queued message of that kind stays.
  void keepNewestQueued(std::string_view kind);

  // ---- What the App was made with, fixed at creation (no lock needed).
  Clock& clock() const { return svc.clock; }
  const appServices& services() const { return svc; }
  // The other subsystems' handlers that the peer routes and message kinds reach.
  const peerServices& peerHandlers() const { return handlers; }
  // Where queued messages and remote operations run, one task each; the App
  // waits for them before it goes.
  taskGroup& messageTasks() { return msgTasks; }

  // ---- Tasks.
  // Starts the long-lived tasks in their fixed order and returns at once.
  void run();
  // Asks every task to stop and waits for them (process end, tests).
  void stop();
  // Wakes the main loop without waiting; kicks that come together merge.
  void wake();
  // The main loop: refreshTS and reconcile every 5 s and at once on a kick.
  void loop(std::stop_token stop);

  // ---- Reconcile.
  struct probeHit {
    std::string addr;
    infoResp info;
  };
  void refreshTS();
  void reconcile();
  // The peer's addresses to probe, best first. Caller holds mu.
  std::vector<std::string> candidates() const;
  std::optional<probeHit> probe();
  void setProbeErr(const std::string& text);
  void scanTailscale();
  std::optional<probeHit> pushedState(const Peer& peer);
  std::vector<MountState> describe(const Peer& peer, const std::string& err);
  // Moves host to the front of Peer.hosts: only for an address the Mac has
  // proven (a fresh signed request from it, or an answer from it that only
  // the live Mac could give, see proveAddress).
  void addHost(const std::string& host);
  // An address the paired Mac has been reached at or signed a request from.
  bool isMacAddress(const std::string& ip);
  // ---- Address proofs (core/macguard.cpp): an address gets nothing (no
  // file, message, picture or mapping, no change of the saved peer) until
  // it has proven itself the Mac's since it last stopped answering as the Mac.
  bool provenAddress(const std::string& host) const;
  // Proves the address to.host: one direct signed "deviceResources" message,
  // whose answer must carry a sample the Mac sealed and the PC never saw.
  bool proveAddress(const macSend& to);
  // Whether the body of a "deviceResources" answer is such a proof; its
  // sample counts as seen from then on.
  bool resourceProof(const std::string& answer);
  // Opens the Mac's sealed resource sample for the panel, noting it seen
  // (so it proves nothing later).
  std::optional<std::string> openMacSample(const std::string& sealed);
  // The address proved itself (true), or stopped answering as the Mac.
  void noteProven(const std::string& host, bool proven);
  // Every address proves itself again (the Mac was lost, or another paired).
  void forgetProofs();
  void unmountAll(bool force);
  // The same for a given peer record (the one pairing just replaced).
  void unmountPeer(const Peer& peer, bool force);
  void setState(const std::string& newMode, const std::string& newAddr, std::vector<MountState> states);
  std::vector<Share> localSharesCached();
  // Also gathers the self-description's facts anew.
  void dropSharesCache();

  // ---- The self-description's facts (selfFacts above).
  // The latest gathered; gathered here only when none is, or the keeping
  // task has not renewed them for several periods (an App that is not run).
  std::shared_ptr<const selfFacts> currentFacts();
  // Gathers them now and keeps them.
  std::shared_ptr<const selfFacts> refreshFacts();
  // The task that renews them every selfFactsPeriod and after a change.
  void keepFactsFresh(std::stop_token stop);

  // ---- Pairing.
  // Offers a fresh code for 600 s (the panel's "Create code").
  std::string startPairCode();
  void cancelPairCode();
  // The commit of a pairing: peer and key replace the old ones, the code on
  // offer and the credential latch are cleared, the settings saved. With a
  // code, only while that code is still on offer and fresh (else nothing
  // changes and adopted is false).
  struct adoption {
    bool adopted = false;
    std::optional<Peer> previous;  // the peer it replaced
    result<void> saved;
  };
  adoption adoptPeer(Peer peer, std::string key, const std::string& onlyWhileCode = {});
  // Unpairs: the peer, key, login user and password go, the mode is offline
  // and the settings saved (the save's result). Drives are the caller's.
  result<void> forgetPeer();
  // POST /v1/pair: the responder.
  httpResponse hPair(httpRequest& req, httpExchange& ex);
  // The joiner; address may be empty.
  result<void> joinPair(const std::string& code, const std::string& address);
  void autoPairLoop(std::stop_token stop);
  bool autoPairOnce(int count);

  // ---- Peer server, messages and outbox (core/peer.cpp, core/remote.cpp).
  void servePeer(std::stop_token stop);
  infoResp selfInfo();
  httpResponse hHello(httpRequest& req, httpExchange& ex);
  httpResponse hInfo(httpRequest& req, httpExchange& ex);
  httpResponse hMsg(httpRequest& req, httpExchange& ex);
  result<std::string> requestPeer(const std::string& kind, const json& value, bool mayQueue);
  // The same with a time limit of the caller's own (peerRequestTimeout above).
  result<std::string> requestPeer(const std::string& kind, const json& value, bool mayQueue,
                                  std::chrono::milliseconds timeout);
  result<std::string> peerSend(const std::string& kind, const json& value);
  std::vector<peerMsg> takeOutbox();
  // Runs the messages that pass their signature and were never used
  // before; how many did.
  std::size_t processMsgs(const std::vector<peerMsg>& msgs);
  result<json> dispatch(const std::string& kind, const std::string& body);

  // ---- Added by the fast-link author: discovery beacons and the fast link
  // (core/discovery.cpp). addDiscoveryTasks (core/discovery.h) adds the two
  // tasks to appTasks.
  // The UDP socket on the peer port: beacons to onBeacon, the fast link served on it.
  void discoveryListen(std::stop_token stop);
  // Our beacon every 3 s to each private interface's broadcast address.
  void discoveryBroadcast(std::stop_token stop);
  // Records a beacon from sourceIP in seen; kicks the main loop for the paired Mac.
  void onBeacon(std::string_view datagram, const std::string& sourceIP);

 private:
  // ---- State. Every field is guarded by mu unless said otherwise; mu also
  // guards the whole cfg. Copy under the lock; do network, disk, process
  // and drive work outside it (cfg.save() is the one write made under it).
  mutable std::mutex mu;
  Config cfg;
  int port = 0;          // peer port
  int uiPort = 0;        // control-panel port
  std::string pairCode;  // the pairing code on offer, empty when none
  steadyTime pairExpiry{};
  int pairFails = 0;                    // bad /v1/pair signatures for the current code
  std::map<std::string, seenDev> seen;  // devices heard by beacon, by id
  tsState ts;
  steadyTime tsAt{};        // when ts was renewed; zero before the first time
  std::string secret;       // the Mac login password the user saved
  int offline = 0;          // unreachable passes in a row
  bool authFailed = false;  // credential latch
  int fails = 0;            // mapping failures in a row (back-off)
  steadyTime retryAfter{};
  steadyTime lastTSScan{};
  std::string mode = "offline";  // "offline", "lan" or "tailscale"
  std::string addr;              // the Mac's address in use; empty when offline
  std::vector<MountState> mounts;
  std::string setupMsg;
  std::vector<peerMsg> outbox;  // at most 50
  bool firstSetup = false;  // started with --first-setup and not yet set up or put off
  std::string failedWith;   // user, NUL, password that set the latch (memory only)
  bool autoCred = false;
  std::string shareUser;
  std::string sharePass;
  std::string probeErr;
  bool oneWay = false;
  std::optional<infoResp> pushed;  // the Mac's last signed POST of /v1/info
  std::string pushedHost;
  steadyTime pushedAt{};
  std::vector<Share> sharesCache;
  steadyTime sharesCacheAt{};  // zero means empty
  uint64_t sharesGen = 0;      // bumped by dropSharesCache, so a read in flight cannot refill it
  std::shared_ptr<const selfFacts> facts;  // null until first gathered, and after a change
  steadyTime factsAt{};
  wakeup kick;                 // not guarded by mu
  const appServices svc;       // fixed at creation; not guarded by mu
  ticker factsTick;            // keepFactsFresh's; not guarded by mu

  // ---- The other subsystems' handlers that the peer routes and message
  // kinds reach (core/handlers.h). Fixed at creation; not guarded by mu.
  const peerServices handlers;
  // Queued messages run one task each; the App waits for them before it goes.
  taskGroup msgTasks;

  friend struct appTestAccess;  // tests/support: sets up state a test needs
  friend std::unique_ptr<App> newApp(Config cfg, int port, int uiPort, appServices svc, peerServices handlers);

  // Runs change under the lock and, when it says it changed the settings,
  // saves them outside it (in the order of the changes).
  result<void> changeAndSave(const std::function<bool(App&)>& change);
  void startTask(const appTask& t);
  std::mutex saveMu_;  // orders the saves of updateConfig; taken before mu
  // The replay check of verifyMacRequest and verifyMacMessage.
  bool admitSignature(macRequest& m, const httpRequest& req, std::string_view label, long long window,
                      bool repeatable);
  // The pair key and the Mac's name, copied once under the lock; false
  // while no Mac is paired.
  bool pairedMac(macRequest& m) const;
  // toMac's copy, to host. Caller holds mu.
  std::optional<macSend> toMacLocked(const std::string& host) const;
  replayGuard replay_;
  // Address proofs: the addresses proven since they last failed to answer
  // as the Mac (under mu), and every resource sample sealed by the Mac that
  // the PC has seen (a lasting guard of its own, so signatures cannot
  // crowd them out).
  std::set<std::string> proven_;
  replayGuard samplesSeen_;
  std::vector<std::string> tsHints;  // addresses the last Tailscale scan heard the Mac's id at (not proven)
  std::vector<std::jthread> threads_;
  doneLatch done_;
  bool started_ = false;
};

// Where the App keeps the Mac's resource samples it has seen: beside the
// signature guard's own file ("samples.bin"); memory only when that is.
replayFiles samplesFiles(const replayFiles& signatures);

// Builds the App: the settings and ports, no devices seen, mode "offline".
// Publishes the PC-screen setting and loads the saved password and the
// sharing account.
std::unique_ptr<App> newApp(Config cfg, int port, int uiPort, appServices svc, peerServices handlers = {});
// The same with defaultServices over the system's clock and network, for a
// start without agent/'s wiring.
std::unique_ptr<App> newApp(Config cfg, int port, int uiPort);

}  // namespace kv
