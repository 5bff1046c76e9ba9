#include "tests/support/take_over.h"

namespace kv::test {

result<takeOverAnswer> openTakeOver(uint16_t pcPort, const std::string& request, std::chrono::milliseconds headWait) {
  auto c = dialTCP("127.0.0.1", pcPort, std::chrono::seconds(5));
  if (!c) return fail(c.error());
  takeOverAnswer out;
  out.conn = std::move(*c);
  auto& conn = out.conn;
  conn->setWriteTimeout(std::chrono::seconds(5));
  if (auto w = conn->writeAll(request); !w) return fail(w.error());
  conn->setReadTimeout(headWait);
  while (out.head.find("\r\n\r\n") == std::string::npos) {
    char ch;
    auto got = conn->read(&ch, 1);
    if (!got) return fail("reading the answer: " + got.error().msg);
    out.head += ch;
    if (out.head.size() > 64 * 1024) return fail("answer head too long");
  }
  const auto& head = out.head;
  if (head.size() < 12 || !head.starts_with("HTTP/1.1 ")) return fail("bad status line: " + head);
  out.status = std::stoi(head.substr(9, 3));
  if (out.status != 200) {
    size_t len = 0;
    auto at = head.find("Content-Length: ");
    if (at != std::string::npos) len = std::stoul(head.substr(at + 16));
    std::string body(len, '\0');
    if (len > 0 && !readFull(*conn, body.data(), len)) return fail("reading the refusal");
    while (!body.empty() && body.back() == '\n') body.pop_back();
    out.refusal = std::move(body);
  }
  return out;
}

}  // namespace kv::test
