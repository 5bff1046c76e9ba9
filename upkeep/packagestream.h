// A package being read: a file of a published release, or the body of a
// download taken as it arrives. Dropping the stream closes it; a download
// then stops at its next piece.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/error.h"
#include "base/http.h"
#include "base/readonly.h"

namespace kv {

class packageStream {
 public:
  virtual ~packageStream() = default;
  // Up to n bytes; 0 at the end.
  virtual result<size_t> read(char* buf, size_t n) = 0;
};

std::unique_ptr<packageStream> fileStream(std::unique_ptr<readOnlyFile> f);

// A GET whose answer is read piece by piece: run makes the request with the
// sink it is given. The call returns once the answer's head is in (or the
// request failed before it): the head, and the body as a stream.
struct openedGet {
  httpClientResponse head;  // status and headers; no body
  std::unique_ptr<packageStream> body;
};
using getRunner = std::function<result<httpClientResponse>(const httpReplySink& sink)>;
result<openedGet> openGet(getRunner run);

}  // namespace kv
