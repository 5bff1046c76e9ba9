// The agent's side of the maker's account service: the client every JSON
// call goes through, the control panel's sign-in routes, the hand-off of a
// sign-in between the PC and the paired Mac, and the support heartbeat.
// "Signed in" means Config.accountToken is not empty.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/action.h"
#include "base/error.h"
#include "base/json.h"
#include "core/accountapi.h"
#include "core/errtap.h"
#include "core/handlers.h"

namespace kv {

class App;
struct appServices;

// The program's version as the service sees it (client header, heartbeat).
inline constexpr const char* agentVersion = "1.4.89";
inline constexpr const char* accountClientHeader = "X-Kelvara-Client";
// "1.4.89/windows".
std::string accountClientValue();

namespace accountTexts {
inline constexpr const char* cantReach = "Can’t reach Kelvara’s servers. Check the internet connection";
inline constexpr const char* unexpected = "Kelvara’s servers sent an unexpected answer. Try again later";
inline constexpr const char* somethingWrong = "Something went wrong. Try again";
inline constexpr const char* resetSent = "If that address has an account, a code is on its way";
inline constexpr const char* signedOut = "Signed out";
inline constexpr const char* badHandoff = "bad handoff";
}  // namespace accountTexts

struct accountUser {
  std::string email;  // "email"
};

// One answer of the service, read from its JSON body.
struct accountReply {
  bool ok = false;    // "ok": this alone decides success
  std::string code;   // "code": the service's short code for a failure
  std::string error;  // "error": its failure text for the user
  std::string token;  // "token"
  accountUser user;   // "user"
  std::string raw;    // the whole body as read, for fields of the caller's own
};

// Why a call failed. When the service answered, code is its "code" and the
// reply is kept beside it; the text is msg alone.
struct accountError {
  std::string code;
  std::string msg;
  const std::string& what() const { return msg; }
};

// A call's outcome: reply present whenever a JSON answer was read (also a
// refusal), err present whenever the call did not succeed. So "refused"
// (reply and err) differs from "no answer" (err alone).
struct accountResult {
  std::optional<accountReply> reply;
  std::optional<accountError> err;
  explicit operator bool() const { return !err; }
};

// Where one call goes, read from accountAPI() + path: https anywhere, plain
// http only to this computer (a loopback address or "localhost"), so tokens
// and passwords never travel in clear. Anything else is refused.
struct accountAddress {
  bool tls = true;
  std::string host;  // without brackets
  uint16_t port = 443;
  std::string target;  // path and query, "/" at least
};
result<accountAddress> parseAccountAddress(std::string_view url);

// One JSON call: method and path on accountAPI(), the token as Bearer when
// not empty, body sent as JSON when given. Plain http is refused unless the
// address names this computer (loopback); https is verified against the
// system trust store.
accountResult accountCall(std::string_view method, std::string_view path, std::string_view token,
                          const std::optional<json>& body);

// The answer a JSON body makes (step 5 onwards of a call); exposed for tests
// and fuzzing.
accountResult readAccountAnswer(std::string body);

// systemAppNetwork::accountCall over accountCall: POST path with the token; the
// answer's JSON object on success, else accountCall's error text (a refusal
// as the service put it, or why no answer came).
result<json> accountPost(const std::string& path, const json& body, const std::string& token);

// One support command of a heartbeat answer.
struct remoteCommand {
  std::string id;    // "id"
  std::string kind;  // "kind"
  bool operator==(const remoteCommand&) const = default;
};
// The "commands" list of an answer body; items that are not objects of
// texts are skipped.
std::vector<remoteCommand> parseRemoteCommands(std::string_view raw);

// What the stream host tells the heartbeat: the sessions in its registry
// (tray and notification sessions included) and the names of the open
// streams ("Desktop" for the whole desktop; the pseudo-apps left out).
struct streamCount {
  int count = 0;
  std::vector<std::string> apps;
};

// The stream host's part of the heartbeat. The base class answers for a PC
// without a stream host: nothing open.
class heartbeatStreamSource {
 public:
  virtual ~heartbeatStreamSource() = default;
  virtual streamCount heartbeatStreams() { return {}; }
};

// Sharing, setup and upkeep's support commands. The base class answers for
// a PC without them: each command is logged once as not available.
class supportCommandService {
 public:
  virtual ~supportCommandService() = default;
  // Runs the commands of one heartbeat answer with the token the heartbeat
  // used; returns at once.
  virtual void runRemoteCommands(App& app, const std::string& token, const std::vector<remoteCommand>& cmds);

 private:
  std::mutex mu_;
  std::set<std::string> seen_;
};

// The account link of one agent: dispatch reaches it for "accountHandoff"
// (App.handlers.account), the panel registers its routes, and the App runs
// its heartbeat. Short tasks it starts (hand-off, redeem) run in the App's
// task group, so the App waits for them before it goes.
class accountLink : public accountService {
 public:
  struct needs {
    std::shared_ptr<heartbeatStreamSource> streams = std::make_shared<heartbeatStreamSource>();
    std::shared_ptr<supportCommandService> support = std::make_shared<supportCommandService>();
    errorTap* tap = &errTap;
  };
  accountLink();
  explicit accountLink(needs n);

  // Stores a successful sign-in's token and address, hands it to the Mac
  // on a task of its own and gives "Signed in as " + the address.
  result<std::string> signedIn(App& app, const accountReply& r);
  // Hands the current sign-in to the paired Mac as a sealed one-time code.
  void shareSignIn(App& app);
  // A sealed hand-off code from the Mac: redeemed on a task of its own
  // unless the PC is signed in already.
  result<void> acceptHandoff(App& app, const std::string& sealedCode) override;

  // In this order: "/api/account/signin", "/api/account/reset",
  // "/api/account/reset/confirm", "/api/account/signout".
  void registerAccountUI(App& app, const postActionFn& post);
  result<std::string> uiSignIn(App& app, const actionValues& v);
  result<std::string> uiReset(App& app, const actionValues& v);
  result<std::string> uiResetConfirm(App& app, const actionValues& v);
  result<std::string> uiSignOut(App& app);

  // The support heartbeat: a pass at once, then every 15 s and at once on
  // each state change (kickHeartbeat). Started 5 s after the App's run.
  void heartbeatLoop(App& app, std::stop_token stop);
  // One pass; reports only while signed in.
  void heartbeatOnce(App& app);

 private:
  needs n_;
};

// Puts the account link into the App's services: the heartbeat task (5 s
// after run). The calls of pairing through the account go through the App's
// network (systemAppNetwork::accountCall). The caller also hands the link to
// newApp as its account handler.
void useAccountLink(appServices& s, const std::shared_ptr<accountLink>& link);

}  // namespace kv
