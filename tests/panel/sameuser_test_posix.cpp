// A client running as another user is refused; this needs root to switch.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "base/http.h"
#include "base/sameuser.h"
#include "tests/panel/panel_rig.h"

using namespace kv;

namespace {

// Status code a raw GET from a child running as uid/gid `as` received, or a
// negative number for a transport failure. Only system calls after fork.
int statusAs(uid_t as, uint16_t port, const char* path = "/") {
  char req[256];
  std::snprintf(req, sizeof req, "GET %s HTTP/1.1\r\nHost: 127.0.0.1:1\r\nConnection: close\r\n\r\n", path);
  const size_t reqLen = std::strlen(req);
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    char buf[64] = {};
    if (::setgid(as) != 0 || ::setuid(as) != 0) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(3);
    if (::write(fd, req, reqLen) != static_cast<ssize_t>(reqLen)) ::_exit(4);
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    if (n > 0) (void)!::write(pipefd[1], buf, static_cast<size_t>(n));
    ::_exit(0);
  }
  ::close(pipefd[1]);
  char out[64] = {};
  ssize_t n = ::read(pipefd[0], out, sizeof out - 1);
  ::close(pipefd[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || n < 12) return -10 - (WIFEXITED(st) ? WEXITSTATUS(st) : 99);
  return std::atoi(out + 9);  // "HTTP/1.1 403 ..."
}

}  // namespace

TEST(SameUser, OtherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  httpServer::options o;
  httpServer* self = nullptr;
  o.filter = [&self](const httpRequest& r) -> std::optional<httpResponse> {
    if (!sameUserPeer(r.remoteIP, r.remotePort, self->port())) return httpResponse::text(403, "forbidden");
    return std::nullopt;
  };
  httpServer srv(std::move(o));
  self = &srv;
  srv.handle("/", [](httpRequest&, httpExchange&) { return httpResponse::text(200, "mine"); });
  ASSERT_TRUE(srv.listen());
  std::jthread th([&](std::stop_token st) { srv.serve(st); });

  EXPECT_EQ(statusAs(65534, srv.port()), 403);
  EXPECT_EQ(statusAs(0, srv.port()), 200);  // the same user through the same path
  srv.stop();
}

TEST(SameUser, PanelRefusesOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  panelrig::rig t;
  t.start();
  // Another user of this PC must not read the pairing code or drive actions;
  // the ping, which says only "running", stays open to the SYSTEM launcher.
  EXPECT_EQ(statusAs(65534, t.port(), "/api/status"), 403);
  EXPECT_EQ(statusAs(65534, t.port(), "/"), 403);
  EXPECT_EQ(statusAs(65534, t.port(), "/api/ping"), 200);
  EXPECT_EQ(statusAs(0, t.port(), "/api/status"), 200);
}
