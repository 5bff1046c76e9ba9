#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <optional>
#include <vector>
#include <system_error>
#include <thread>

#include "upkeep/cleanup.h"

namespace kv {

void waitForProcessEnd(long long pid, std::chrono::milliseconds limit) {
  if (pid < 1) return;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

result<void> removeTreeNoFollow(const std::filesystem::path& p) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    if (st.type() == fs::file_type::not_found) return {};
    return fail("remove " + p.string() + ": " + ec.message());
  }
  std::optional<Error> first;
  if (st.type() == fs::file_type::directory) {
    std::vector<fs::path> entries;
    for (auto it = fs::directory_iterator(p, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      entries.push_back(it->path());
    for (const auto& e : entries)
      if (auto r = removeTreeNoFollow(e); !r && !first) first = r.error();
  }
  // A link goes as a link: its target is never touched.
  if (!fs::remove(p, ec) && ec && !first) first = Error("remove " + p.string() + ": " + ec.message());
  if (first) return fail(*first);
  return {};
}

}  // namespace kv
