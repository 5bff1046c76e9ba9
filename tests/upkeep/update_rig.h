// Shared bits of the update tests: folders of their own, PE files of any
// machine type, a published release, and a paired Mac as the sources see it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/files.h"
#include "base/pathtext.h"
#include "core/sign.h"
#include "base/taskgroup.h"
#include "upkeep/updater.h"
#include "upkeep/updates.h"

namespace kv::test {

struct tempFolder {
  std::filesystem::path path;
  tempFolder() : path(std::filesystem::temp_directory_path() / ("kv-upd-" + randHex(6))) {
    std::filesystem::create_directories(path);
  }
  ~tempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  tempFolder(const tempFolder&) = delete;
  tempFolder& operator=(const tempFolder&) = delete;
};

inline void put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
}
inline void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// The least PE file the reader takes: a DOS header pointing at the PE
// signature, a file header with the machine and an optional header of 240
// bytes, padded with zeros to size.
inline std::string peBytes(uint16_t machine, size_t size = 1024) {
  std::string s(std::max<size_t>(size, 0x40 + 24 + 240), '\0');
  s[0] = 'M';
  s[1] = 'Z';
  put32(s, 0x3C, 0x40);
  s.replace(0x40, 4, std::string("PE\0\0", 4));
  put16(s, 0x44, machine);
  put16(s, 0x40 + 20, 240);
  return s;
}

inline void writeBytes(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string releaseText(const std::string& version, const std::string& file, const std::string& sha) {
  json j{{"version", version}, {"artifacts", {{ownPlatform, {{"file", file}, {"sha256", sha}}}}}};
  return j.dump();
}

// A release published in dir/updates with its one file.
inline void publish(const std::filesystem::path& dir, const std::string& version, const std::string& bytes,
                    const std::string& file = "Kelvara.exe") {
  writeBytes(dir / "updates" / file, bytes);
  writeBytes(dir / "updates" / "release.json", releaseText(version, file, sha256Hex(bytes)));
}

// The paired Mac as the update sources reach it: its address and port, and
// the reply its "updateRelease" gives.
class fakeUpdatePeer final : public updatePeer {
 public:
  std::string key = std::string(64, 'a');
  std::string addr = "127.0.0.1";
  int port = 0;
  bool online = true;
  result<std::string> reply = fail("connection refused");
  int asked = 0;
  std::string pairedKey() override { return key; }
  std::optional<link> current() override {
    if (!online || key.empty()) return std::nullopt;
    return link{addr, port, key};
  }
  result<std::string> askRelease() override {
    std::lock_guard lk(mu);
    ++asked;
    return reply;
  }
  // The package route is tested against the App's own check (update_route_test).
  bool acceptsRequest(const httpRequest&, std::string_view, long long) override { return false; }
  std::mutex mu;
};

// The running agent as the updater reaches it: no Mac paired unless the
// peer is put online, the panel's port 0, and tasks of its own.
class fakeUpdaterHost final : public updaterHost {
 public:
  fakeUpdaterHost() { mac.online = false; }
  fakeUpdatePeer mac;
  updatePeer& peer() override { return mac; }
  int uiPort() override { return 0; }
  void spawn(std::function<void()> task) override { tasks.spawn(std::move(task)); }
  taskGroup tasks;  // last, so it is joined first
};

// The system as the updater reaches it: the executable given, runners
// recorded (or refused), exits counted, the free space given.
class fakeUpdaterSystem final : public updaterSystem {
 public:
  explicit fakeUpdaterSystem(std::filesystem::path exe) : exe_(std::move(exe)) {}
  std::filesystem::path executable() override { return exe_; }
  result<void> startRunner(const detachedSpec& s) override {
    std::lock_guard lk(mu);
    if (runnerFails) return fail("CreateProcess: access denied");
    runners.push_back(s);
    return {};
  }
  void exitProcess(int code) override {
    lastExit = code;
    exits++;
  }
  std::optional<uint64_t> freeSpace(const std::filesystem::path&) override { return free; }

  std::mutex mu;
  bool runnerFails = false;
  std::optional<uint64_t> free;
  std::vector<detachedSpec> runners;
  std::atomic<int> exits{0};
  std::atomic<int> lastExit{-1};

 private:
  std::filesystem::path exe_;
};

inline updateEnv envOf(const std::filesystem::path& settings, const std::filesystem::path& program,
                       releaseCheck check = {}, Clock* clock = &systemClock(), std::function<int()> streams = {}) {
  return updateEnv{.settingsDir = settings,
                   .programDir = program,
                   .account = std::move(check),
                   .openStreams = std::move(streams),
                   .clock = *clock};
}

inline std::string readAll(packageStream& s) {
  std::string out, buf(65536, '\0');
  for (;;) {
    auto n = s.read(buf.data(), buf.size());
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

}  // namespace kv::test
