// The SYSTEM host and virtual display as the stream host sees them: every
// answer a field the test sets, every ask counted or recorded, and the
// host's input and command connections kept for the test to read.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/net.h"
#include "streamhost/seams.h"

namespace kv::test {

// A connection that keeps what is written (the SYSTEM host's input stream).
class keptConn final : public netConn {
 public:
  result<size_t> read(void*, size_t) override { return fail("EOF"); }
  result<void> writeAll(const void* b, size_t n) override {
    std::lock_guard lk(mu);
    if (broken) return fail("write: broken pipe");
    written.append(static_cast<const char*>(b), n);
    return {};
  }
  void setReadTimeout(std::chrono::milliseconds) override {}
  void setWriteTimeout(std::chrono::milliseconds) override {}
  void close() override {
    std::lock_guard lk(mu);
    closed = true;
  }
  std::string remoteAddr() const override { return "127.0.0.1:47803"; }
  std::string localAddr() const override { return "127.0.0.1:1"; }
  std::mutex mu;
  std::string written;
  bool broken = false, closed = false;
};

// A connection that gives the bytes it holds, then EOF (what a command
// to the SYSTEM host streams back).
class bytesConn final : public netConn {
 public:
  explicit bytesConn(std::string b) : b_(std::move(b)) {}
  result<size_t> read(void* buf, size_t n) override {
    if (pos_ >= b_.size()) return fail("EOF");
    size_t take = std::min(n, b_.size() - pos_);
    std::memcpy(buf, b_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  result<void> writeAll(const void*, size_t) override { return {}; }
  void setReadTimeout(std::chrono::milliseconds) override {}
  void setWriteTimeout(std::chrono::milliseconds) override {}
  void close() override { closed = true; }
  std::string remoteAddr() const override { return "127.0.0.1:47803"; }
  std::string localAddr() const override { return "127.0.0.1:1"; }
  std::atomic<bool> closed{false};

 private:
  std::string b_;
  size_t pos_ = 0;
};

class fakeSystemHost final : public systemHostServices {
 public:
  // calls: hears "virtual WxH@R", "mirror" and "leave" as they happen.
  explicit fakeSystemHost(std::function<void(std::string)> calls = {}) : calls_(std::move(calls)) {}

  bool signInMode() override { return signIn; }
  bool preferLocalDisplay() override { return preferLocal; }
  result<void> enterVirtualDisplay(int w, int h, int rate) override {
    said("virtual " + std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(rate));
    return {};
  }
  result<void> enterMirror() override {
    said("mirror");
    if (!mirrorWorks) return fail("couldn’t turn on mirroring");
    return {};
  }
  void leaveVirtualDisplay() override { said("leave"); }
  void updateWindowCursor() override {}
  bool elevatedTarget() override { return elevated; }
  std::string hostToken() override { return token; }
  std::optional<hostInput> connectHelper() override {
    connects++;
    if (!hostAnswers) return std::nullopt;
    auto c = std::make_unique<keptConn>();
    lastHost = c.get();
    return hostInput{std::move(c), takesX};
  }
  // Refused without a reply; with one, the FLV follows: its first `split`
  // bytes as read past the reply line, the rest on the connection.
  result<hostChannel> dialHost(const std::string& command) override {
    commands.push_back(command);
    if (reply.empty()) return fail(refusal);
    auto c = std::make_unique<bytesConn>(flv.substr(split));
    lastConn = c.get();
    return hostChannel{std::move(c), flv.substr(0, split), reply};
  }
  std::optional<virtualDisplayDevice> findVirtualDisplay() override { return display; }

  std::atomic<bool> signIn{false}, preferLocal{false}, mirrorWorks{true}, elevated{false};
  std::atomic<bool> hostAnswers{true}, takesX{true};
  std::atomic<int> connects{0};
  std::string token;
  std::atomic<keptConn*> lastHost{nullptr};
  // The commands dialled, and what the host answers them.
  std::vector<std::string> commands;
  std::string reply, flv;
  std::string refusal = "system host not installed";  // the error without a reply
  size_t split = 0;
  bytesConn* lastConn = nullptr;
  std::optional<virtualDisplayDevice> display;

 private:
  void said(std::string s) {
    if (calls_) calls_(std::move(s));
  }
  std::function<void(std::string)> calls_;
};

}  // namespace kv::test
