#include "core/fastframe.h"

#include <algorithm>
#include <cstring>

namespace kv {

std::vector<std::uint8_t> fastFrame(fastKind kind, std::span<const std::uint8_t> payload) {
  std::size_t n = std::min<std::size_t>(payload.size(), 0xffff);
  std::vector<std::uint8_t> f(fastHeaderSize + n);
  f[0] = std::uint8_t(kind);
  f[1] = std::uint8_t(n >> 8);
  f[2] = std::uint8_t(n);
  if (n > 0) std::memcpy(f.data() + fastHeaderSize, payload.data(), n);
  return f;
}

fastFrameReader::step fastFrameReader::read(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  step s;
  while (s.used < in.size() && s.got < out.size() && !ended_) {
    auto rest = in.subspan(s.used);
    switch (state_) {
      case inHeader: {
        std::size_t n = std::min(fastHeaderSize - have_, rest.size());
        std::memcpy(header_.data() + have_, rest.data(), n);
        have_ += n;
        s.used += n;
        if (have_ < fastHeaderSize) break;
        have_ = 0;
        std::uint8_t kind = header_[0];
        left_ = std::size_t(header_[1]) << 8 | header_[2];
        if (kind == std::uint8_t(fastKind::close)) {
          ended_ = true;
        } else if (left_ > 0) {
          // Empty frames of any kind need nothing more.
          state_ = kind == std::uint8_t(fastKind::data) ? inData : inSkip;
        }
        break;
      }
      case inData: {
        std::size_t n = std::min({left_, rest.size(), out.size() - s.got});
        std::memcpy(out.data() + s.got, rest.data(), n);
        s.got += n;
        s.used += n;
        left_ -= n;
        if (left_ == 0) state_ = inHeader;
        break;
      }
      case inSkip: {
        std::size_t n = std::min(left_, rest.size());
        s.used += n;
        left_ -= n;
        if (left_ == 0) state_ = inHeader;
        break;
      }
    }
  }
  return s;
}

Error closedConnError() { return Error("use of closed network connection"); }

fastFrameWriter::fastFrameWriter(Put put) : put_(std::move(put)) {}

result<void> fastFrameWriter::frame(fastKind kind, std::span<const std::uint8_t> payload) {
  if (payload.size() > 0xffff) return fail("frame too large");
  const std::array<std::uint8_t, fastHeaderSize> header{std::uint8_t(kind), std::uint8_t(payload.size() >> 8),
                                                        std::uint8_t(payload.size())};
  std::lock_guard lk(mu_);
  if (closed_.load() && kind != fastKind::close) return fail(closedConnError());
  return put_(header, payload);
}

std::pair<std::size_t, result<void>> fastFrameWriter::write(std::span<const std::uint8_t> bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    auto chunk = bytes.subspan(sent, std::min(fastMaxData, bytes.size() - sent));
    if (auto r = frame(fastKind::data, chunk); !r) return {sent, r};
    sent += chunk.size();
  }
  return {sent, {}};
}

bool fastFrameWriter::close() {
  if (closed_.exchange(true)) return false;
  (void)frame(fastKind::close, {});
  return true;
}

}  // namespace kv
