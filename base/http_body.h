// Answers whose body is not held in memory: a file read through one handle
// (byte ranges and If-Modified-Since honoured) or bytes passed on as they
// arrive. The route takes its connection over, writes the answer itself and
// closes the connection after it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/readonly.h"

namespace kv {

// A reply head; length -1 leaves Content-Length out (the body then ends
// with the connection).
std::string replyHead(int status, const httpHeaders& headers, long long length);

// Writes one reply over a connection a route took over: the head at the
// first call of head(), then the body piece by piece.
class httpBodyWriter {
 public:
  explicit httpBodyWriter(httpExchange& ex) : ex_(ex) {}
  result<void> head(int status, const httpHeaders& headers, long long length);
  result<void> piece(std::string_view bytes);
  bool started() const { return conn_ != nullptr; }
  // A plain-text answer (when no head went out yet); the route's return value.
  httpResponse finish(std::optional<httpResponse> plain = std::nullopt);

 private:
  httpExchange& ex_;
  std::unique_ptr<netConn> conn_;
};

// Unix seconds as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), and back
// (nothing for text in another form).
std::string httpDate(long long unixSeconds);
std::optional<long long> parseHttpDate(std::string_view text);

// Serves the opened file for req: 200 with the whole file, 206 for one
// satisfiable byte range, 416 for a range past its end, 304 when it has
// not changed since If-Modified-Since. What the route returns.
httpResponse serveFile(httpRequest& req, httpExchange& ex, readOnlyFile& f,
                       const std::string& contentType = "application/octet-stream");

}  // namespace kv
