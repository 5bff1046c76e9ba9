// A small HTTP/1.1 server with a path router and a client. The wire work is
// done by Boost.Beast inside base/http_*.cpp; callers see only these types.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/net.h"

namespace kv {

class httpHeaders {
 public:
  // First value of a header, case-insensitive; empty when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& all() const { return h_; }

 private:
  std::vector<std::pair<std::string, std::string>> h_;
};

struct httpRequest {
  std::string method;
  std::string target;    // as sent: path plus query
  std::string path;      // decoded path
  std::string rawQuery;  // after "?"
  httpHeaders headers;
  std::string body;
  std::string remoteIP;  // as the socket reports it
  uint16_t remotePort = 0;
  // The connection's number: the same for each request on one connection,
  // and never given to another connection of the same server.
  uint64_t connID = 0;
  // The server's admission preferred the connection when it came in.
  bool preferred = false;
  std::string host() const { return headers.get("Host"); }
  // One query value, decoded; empty when absent.
  std::string query(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
};

struct httpResponse {
  int status = 200;
  httpHeaders headers;
  std::string body;

  // Plain text answer; a newline is added as the usual error writer does.
  static httpResponse text(int status, std::string_view msg);
  static httpResponse jsonText(int status, std::string body);
};

using json = nlohmann::ordered_json;

// JSON with "<", ">", "&", U+2028 and U+2029 escaped and a line feed after
// it, as the other computer's encoder writes it.
std::string encodeWireJSON(const json& v);
// 200 with that JSON as "application/json; charset=utf-8".
httpResponse writeJSON(const json& v);

// What a handler may do with the connection besides answering.
class httpExchange {
 public:
  virtual ~httpExchange() = default;
  // Takes the connection over; the server then neither answers nor touches
  // it. Bytes the client sent after the request (already buffered) come first.
  virtual std::unique_ptr<netConn> takeOver() = 0;
  // The request body when the route defers reading it (see httpRoute).
  virtual result<std::string> readBody(size_t maxBytes) = 0;
  // The same, with the whole body due within allowance instead of the
  // server's usual allowance for its length.
  virtual result<std::string> readBodyWithin(size_t maxBytes, std::chrono::milliseconds allowance) {
    (void)allowance;
    return readBody(maxBytes);
  }
  // The body piece by piece as it arrives, never held whole (routes that
  // defer reading it): up to n bytes at buf, 0 at its end. The connection
  // ends after a request whose body was read this way.
  virtual result<size_t> readBodySome(char* buf, size_t n);
  // The same, every piece handed to sink: the bytes passed, or the first
  // error of the read or of sink.
  using bodySink = std::function<result<void>(std::string_view piece)>;
  result<uint64_t> streamBody(const bodySink& sink);
  // Runs f once the handler's answer has been written to the connection (or
  // the write failed), on the connection's thread: for work that must wait
  // until the caller has its answer, such as the process's end.
  void afterAnswer(std::function<void()> f) { after_ = std::move(f); }
  std::function<void()> takeAfterAnswer() { return std::exchange(after_, {}); }

 private:
  std::function<void()> after_;
  // readBodySome's answer where only readBody is offered.
  std::optional<std::string> whole_;
  size_t wholeAt_ = 0;
};

using httpHandler = std::function<httpResponse(httpRequest&, httpExchange&)>;

struct httpRouteOptions {
  size_t maxBody = 1 << 20;  // bigger bodies are refused with 413
  bool deferBody = false;    // the handler reads (or streams) the body itself
};

// Percent-decoding of a path or query part.
std::string urlDecode(std::string_view s, bool plusIsSpace);
std::string urlEncodeQuery(std::string_view s);
// Walks a query ("a=1&b=2") in order, calling f(name, value) with both
// decoded ("+" as a space) until f returns true.
void eachQuery(std::string_view q, const std::function<bool(const std::string& name, const std::string& value)>& f);

// Sorts the connections a server accepts, before any byte of theirs is
// read: the source whose share of the connections each one counts against,
// and whether it is preferred (held to no share, given the reserved room
// and served by workers of their own that no other connection can keep
// busy). Runs on the accepting thread for each new connection: keep it quick.
class httpAdmission {
 public:
  virtual ~httpAdmission() = default;
  struct verdict {
    std::string source;
    bool preferred = false;
  };
  // ip as the socket reports it (IPv4 may come mapped into IPv6).
  virtual verdict admit(const std::string& ip, uint16_t port) = 0;
};

class httpServer {
 public:
  struct options {
    std::string bindAddr = "127.0.0.1";  // "::" listens on every interface (both families)
    uint16_t port = 0;                   // 0 picks a free port
    std::chrono::milliseconds headerTimeout{5000};
    // A request's whole body must arrive within bodyTimeout plus a second
    // for every minBodyRate bytes it declares (a chunked one: its limit), so
    // a trickled body cannot hold a connection for as long as it likes.
    std::chrono::milliseconds bodyTimeout{30000};
    size_t minBodyRate = 64 << 10;
    size_t maxConns = 128;
    // No source may hold more than this many connections (0: no limit),
    // and reservedConns of maxConns are kept for preferred connections,
    // which are held to neither. Without an admission a source is the
    // client's address and no connection is preferred.
    size_t maxConnsPerSource = 0;
    size_t reservedConns = 0;
    std::shared_ptr<httpAdmission> admission;
    // Runs before routing; an answer given here ends the request.
    std::function<std::optional<httpResponse>(const httpRequest&)> filter;
    // Set on every answer the server writes, its own errors included
    // (unless the handler set the same header).
    httpHeaders responseHeaders;
    // How long the destructor waits for handlers still at work; a thread
    // busy past it is joined later, once it ends (busyAfterStop).
    std::chrono::milliseconds stopWait{10000};
  };

  explicit httpServer(options o);
  ~httpServer();
  httpServer(const httpServer&) = delete;
  httpServer& operator=(const httpServer&) = delete;

  // Exact path, or a prefix when the pattern ends in "/". The longest match wins.
  void handle(std::string pattern, httpHandler h, httpRouteOptions ro = {});

  // Binds the socket; the port is known afterwards.
  result<void> listen();
  uint16_t port() const;
  // Serves until stop() or the token asks to stop; returns the accept error if any.
  result<void> serve(std::stop_token stop = {});
  void stop();
  size_t activeConnections() const;
  // Connection threads of servers already gone that still run; those that
  // have ended since are joined first.
  static size_t busyAfterStop();

  struct impl;  // opaque; public so the connection code can name it

 private:
  std::shared_ptr<impl> p_;  // shared with connection threads that outlive a call
};

struct httpClientResponse;

// A reply read piece by piece instead of held whole (downloads): head sees
// the status and headers before any of the body, then body gets the body in
// order, at most limit bytes of it (what lies beyond is left unread, which is
// no error). An error from either ends the exchange and is the request's
// error as it stands, without the request's name before it.
struct httpReplySink {
  std::function<result<void>(const httpClientResponse& head)> head;
  std::function<result<void>(std::string_view piece)> body;
  uint64_t limit = UINT64_MAX;
};

struct httpClientRequest {
  std::string method = "GET";
  std::string url;  // http://host:port/path?query
  httpHeaders headers{};
  std::string body{};
  // A body read piece by piece instead of body: each call fills up to n
  // bytes at buf and gives how many, 0 at its end. bodyLength is its length
  // (sent as Content-Length, and a source that ends sooner is an error), or
  // -1 to send it chunked.
  std::function<result<size_t>(char* buf, size_t n)> bodySource{};
  long long bodyLength = -1;
  std::chrono::milliseconds timeout{30000};  // for the whole exchange
  size_t maxReply = 32 << 20;
  // When its body is set, the reply goes there and maxReply does not apply.
  httpReplySink replyTo{};
};

struct httpClientResponse {
  int status = 0;
  std::string reason;  // as the server sent it; may be empty
  httpHeaders headers;
  std::string body;
};

// One request whose body is written while its reply is read (a long-lived
// link over one HTTP/1.1 exchange): the head goes out with a chunked body,
// the reply's head is read, and from then on the body is sent in chunks on
// one thread while the reply's body is read on another, with no time-out.
class httpDuplex {
 public:
  struct options {
    std::chrono::milliseconds connectTimeout{3000};
    // From the connection to the end of the reply's head.
    std::chrono::milliseconds headTimeout{13000};
  };
  // req's method, url and headers; its body and timeout are not used. A
  // transport failure is the error; any status is a result (head()).
  static result<std::unique_ptr<httpDuplex>> open(const httpClientRequest& req, options o);
  static result<std::unique_ptr<httpDuplex>> open(const httpClientRequest& req) { return open(req, options{}); }
  ~httpDuplex();
  httpDuplex(const httpDuplex&) = delete;
  httpDuplex& operator=(const httpDuplex&) = delete;

  // Status and headers; its body stays empty.
  const httpClientResponse& head() const;
  // Up to n bytes of the reply's body as they come; 0 at its end.
  result<size_t> read(char* buf, size_t n);
  // One chunk of the request body (nothing is sent for an empty piece).
  result<void> write(std::string_view piece);
  // Safe from any thread, more than once: reads and writes under way and
  // later ones fail with "operation canceled".
  void cancel();

  struct impl;

 private:
  explicit httpDuplex(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
};

// One request on a fresh connection. Transport failures, time-outs and
// over-long replies are errors; any HTTP status is a result.
result<httpClientResponse> httpDo(const httpClientRequest& req);

}  // namespace kv
