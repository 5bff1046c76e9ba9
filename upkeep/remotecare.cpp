#include "upkeep/remotecare.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <fstream>

#include "base/ascii.h"
#include "base/configdir.h"
#include "base/log.h"
#include "base/quoted.h"
#include "base/text.h"
#include "core/accountapi.h"
#include "core/app.h"
#include "core/pair.h"

namespace kv {

namespace {

// Closed once the result is reported (or given up on); the process's end
// waits for it, but never longer than the limit.
class reportLatch {
 public:
  void close() {
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [this] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

struct commandResult {
  bool ok = false;
  std::string output;
  std::string log;
};

std::string versionText() { return agentVersion; }

bool keyChar(unsigned char c) { return std::isalnum(c) || c == '+' || c == '/' || c == '=' || c == '_' || c == '-'; }

bool pairCodeShaped(std::string_view v) {
  if (v.size() != pairCodeLen) return false;
  for (char c : v)
    if (pairAlphabet.find(c) == std::string_view::npos) return false;
  return true;
}

// Runs that look like keys, tokens or sealed values: long, of Base64 or hex
// letters, with both digits and letters in them.
std::string dropKeyShapes(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (!keyChar(static_cast<unsigned char>(s[i]))) {
      out += s[i++];
      continue;
    }
    size_t j = i;
    bool digit = false, alpha = false;
    while (j < s.size() && keyChar(static_cast<unsigned char>(s[j]))) {
      digit |= std::isdigit(static_cast<unsigned char>(s[j])) != 0;
      alpha |= std::isalpha(static_cast<unsigned char>(s[j])) != 0;
      ++j;
    }
    if (j - i >= 24 && digit && alpha)
      out += "[removed]";
    else
      out.append(s, i, j - i);
    i = j;
  }
  return out;
}

// "password=hunter2", "token: abc", "pass \"x y\"": the value goes.
std::string dropNamedValues(const std::string& s) {
  static const char* const names[] = {"password", "passwd", "pass", "pwd", "secret", "token", "bearer", "code", "key"};
  const std::string lower = asciiLower(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t matched = 0;
    const bool atWord = i == 0 || !std::isalnum(static_cast<unsigned char>(s[i - 1]));
    if (atWord) {
      for (const char* n : names) {
        std::string_view nv(n);
        if (lower.compare(i, nv.size(), nv) == 0 &&
            (i + nv.size() == s.size() || !std::isalnum(static_cast<unsigned char>(s[i + nv.size()])))) {
          matched = nv.size();
          break;
        }
      }
    }
    if (matched == 0) {
      out += s[i++];
      continue;
    }
    size_t j = i + matched;
    size_t k = j;
    while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
    bool sep = k < s.size() && (s[k] == '=' || s[k] == ':');
    if (sep) ++k;
    while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
    // "Bearer x" and "code X" name their value with a blank alone.
    const bool blankOnly = lower.compare(i, matched, "bearer") == 0 || lower.compare(i, matched, "code") == 0;
    if ((!sep && !blankOnly) || k >= s.size() || s[k] == '\n' || (!sep && k == j)) {
      out.append(s, i, j - i);
      i = j;
      continue;
    }
    size_t end = k;
    if (s[k] == '"' || s[k] == '\'') {
      char q = s[k];
      end = s.find(q, k + 1);
      end = end == std::string::npos ? s.find('\n', k) : end + 1;
      if (end == std::string::npos) end = s.size();
    } else {
      while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end])) && s[end] != ',' && s[end] != ';' &&
             s[end] != '&' && s[end] != ')')
        ++end;
    }
    // "code" without "=" or ":" only before what a pairing code looks like.
    const bool codeWord = lower.compare(i, matched, "code") == 0;
    if (end == k || (codeWord && !sep && !pairCodeShaped(std::string_view(s).substr(k, end - k)))) {
      out.append(s, i, j - i);
      i = j;
      continue;
    }
    out.append(s, i, k - i);
    out += "[removed]";
    i = end;
  }
  return out;
}

void replaceAll(std::string& s, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

}  // namespace

std::vector<supportLog> supportLogFiles() { return {{"tesmora.log", configDir() / "tesmora.log", supportLogMax}}; }

bool commandIdOK(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id)
    if (!(std::isalnum(c) && c < 0x80) && c != '_' && c != '-') return false;
  return true;
}

std::string utf8OrMarks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      inBad = false;
      continue;
    }
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len > 0 && i + len <= s.size() && validUtf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
      inBad = false;
      continue;
    }
    if (!inBad) out += '?';
    inBad = true;
    ++i;
  }
  return out;
}

std::string tailOf(std::istream& in, int64_t size, int64_t max) {
  if (size < 0 || max <= 0) return "";
  const int64_t start = size > max ? size - max : 0;
  in.seekg(start);
  if (!in) return "";
  std::string buf(static_cast<size_t>(size - start), '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  buf.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
  if (start > 0) {
    // Begin at a line start; a tail without any line feed is kept whole.
    if (size_t nl = buf.find('\n'); nl != std::string::npos) buf.erase(0, nl + 1);
  }
  return utf8OrMarks(buf);
}

std::string tailFile(const std::filesystem::path& path, int64_t max) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return "";
  return tailOf(in, static_cast<int64_t>(size), max);
}

std::string cleanLog(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.size() < 4) continue;
    replaceAll(text, s, "[removed]");
  }
  return dropKeyShapes(dropNamedValues(text));
}

remoteCare::remoteCare(std::shared_ptr<supportHost> host, std::shared_ptr<supportMediaTools> media,
                       std::shared_ptr<supportUpdater> updater, std::shared_ptr<heartbeatStreamSource> streams,
                       remoteCareSettings settings)
    : host_(std::move(host)),
      media_(std::move(media)),
      updater_(std::move(updater)),
      streams_(std::move(streams)),
      set_(std::move(settings)) {}

void remoteCare::runRemoteCommands(App& app, const std::string& token, const std::vector<remoteCommand>& cmds) {
  for (const auto& c : cmds) {
    bool fresh;
    {
      std::lock_guard lk(mu_);
      fresh = seen_.insert(c.id).second;
    }
    if (!fresh) continue;
    if (!commandIdOK(c.id)) {
      logf("support: skipped a command with an unusable id %s (%s)", logQuoted(c.id).c_str(),
           logQuoted(c.kind).c_str());
      continue;
    }
    app.messageTasks().spawn([this, &app, token, id = c.id, kind = c.kind] { runRemoteCommand(app, token, id, kind); });
  }
}

void remoteCare::runRemoteCommand(App& app, const std::string& token, const std::string& id, const std::string& kind) {
  if (!commandIdOK(id)) {
    logf("support: skipped a command with an unusable id %s (%s)", logQuoted(id).c_str(), logQuoted(kind).c_str());
    return;
  }
  logf("support: running %s (%s), sent by Kelvara support", logQuoted(kind).c_str(), id.c_str());
  auto latch = std::make_shared<reportLatch>();
  const auto limit = set_.reportWait;
  bool restart = false;
  commandResult res;
  if (kind == "send_logs") {
    res = {true, supportSummary(app), supportLogs(app, token)};
  } else if (kind == "update_app") {
    auto v = updater_->beginUpdate(app, [latch, limit] { latch->wait(limit); });
    if (!v)
      res = {false, "update: " + v.error().msg, ""};
    else if (v->empty())
      res = {true, "update: no newer version: " + versionText() + " is current", ""};
    else
      res = {true, "update: " + *v, ""};
  } else if (kind == "restart_app") {
    if (!host_->hostToken().empty()) {
      res = {true, "restarting Kelvara " + versionText(), ""};
      restart = true;
    } else {
      res = {false, "restart: nothing would start Kelvara again on this computer; not restarted", ""};
    }
  } else if (kind == "repair_ffmpeg") {
    auto r = repairMediaTools();
    res = r ? commandResult{true, *r, ""} : commandResult{false, "video tools: " + r.error().msg, ""};
  } else {
    res = {false, "this Kelvara version (" + versionText() + ") does not know the command " + kind, ""};
  }

  json body = json::object();
  body["ok"] = res.ok;
  body["output"] = res.output;
  if (!res.log.empty()) body["log"] = res.log;
  // The report goes on a task of its own, so a slow service holds up a
  // restart or an update for the limit at most.
  app.messageTasks().spawn([latch, host = host_, token, id, body = std::move(body)] {
    auto r = host->report(accountPaths::commandResult(id), body, token);
    if (!r) logf("support: could not report %s: %s", id.c_str(), r.error().msg.c_str());
    latch->close();
  });
  latch->wait(limit);
  if (!restart) return;
  logf("support: restarting");
  app.clock().sleepFor(set_.restartDelay);
  host_->exitProcess(3);
}

std::string remoteCare::supportSummary(App& app) {
  const appSnapshot s = app.snapshot();
  const std::string peerName = s.cfg.peer ? s.cfg.peer->name : std::string();
  streamCount st = streams_->heartbeatStreams();
  std::string names = "[";
  for (size_t i = 0; i < st.apps.size(); ++i) names += (i ? " " : "") + st.apps[i];
  names += "]";
  const std::string host = host_->hostName();
  return "Kelvara " + versionText() + " on windows/amd64, computer " + logQuoted(s.cfg.deviceName) + " (" + host +
         "), mode " + s.mode + ", paired with " + logQuoted(peerName) + ", " + std::to_string(st.count) +
         " windows streaming " + names;
}

std::string remoteCare::supportLogs(App& app, const std::string& token) {
  const appSnapshot s = app.snapshot();
  std::vector<std::string> secrets{s.cfg.pairKey, s.cfg.accountToken, token, s.pairCode};
  for (auto& v : host_->secrets()) secrets.push_back(std::move(v));
  std::string out;
  for (const auto& l : set_.logs) {
    std::string tail = tailFile(l.path, l.max);
    if (tail.empty()) continue;
    out +=
        "===== " + l.name + " (last " + std::to_string(l.max / 1024) + " KB) =====\n" + cleanLog(tail, secrets) + "\n";
  }
  return out;
}

result<std::string> remoteCare::repairMediaTools() {
  if (auto r = media_->fetchFFmpeg(); !r) return fail(r.error());
  return "video tools downloaded and checked again: " + media_->bundledFFmpeg() + "; streams use " +
         media_->ffmpegPath();
}

}  // namespace kv
