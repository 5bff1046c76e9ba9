#include "streamhost/flv.h"

#include <algorithm>
#include <cstring>

namespace kv {

// ---- The reader.

peekReader::peekReader(byteSource& src, size_t capacity) : src_(src), buf_(std::max<size_t>(capacity, 16)) {}

result<void> peekReader::fill(size_t n) {
  if (n > buf_.size()) return fail("flv: look-ahead past the buffer");
  if (start_ + n > buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ - start_ < n) {
    auto r = src_.read(buf_.data() + end_, buf_.size() - end_);
    if (!r) return fail(r.error());
    end_ += *r;
  }
  return {};
}

result<std::string_view> peekReader::peek(size_t n) {
  if (auto r = fill(n); !r) return fail(r.error());
  return std::string_view(buf_.data() + start_, n);
}

result<void> peekReader::readFull(void* dst, size_t n) {
  char* p = static_cast<char*>(dst);
  size_t have = std::min(n, end_ - start_);
  std::memcpy(p, buf_.data() + start_, have);
  start_ += have;
  if (start_ == end_) start_ = end_ = 0;
  p += have;
  n -= have;
  // What is not buffered yet goes from the source straight into dst.
  while (n > 0) {
    auto r = src_.read(p, n);
    if (!r) return fail(r.error());
    p += *r;
    n -= *r;
  }
  return {};
}

result<void> peekReader::discard(size_t n) {
  char scratch[4096];
  while (n > 0) {
    size_t step = std::min(n, sizeof scratch);
    if (end_ - start_ >= step) {
      start_ += step;
    } else if (auto r = readFull(scratch, step); !r) {
      return r;
    }
    n -= step;
  }
  return {};
}

// ---- Tags.

namespace {

uint32_t be24(const char* p) { return uint32_t(uint8_t(p[0])) << 16 | uint32_t(uint8_t(p[1])) << 8 | uint8_t(p[2]); }
void writeBE32(char* p, uint32_t v) {
  p[0] = char(v >> 24);
  p[1] = char(v >> 16);
  p[2] = char(v >> 8);
  p[3] = char(v);
}

constexpr uint8_t videoTag = 9;
constexpr uint8_t avcCodec = 7;

}  // namespace

result<std::string> readFLVPacket(peekReader& r, char (&head)[flvTagHead]) {
  if (auto h = r.readFull(head, flvTagHead); !h) return fail(h.error());
  const uint32_t size = be24(head + 1);
  if (uint8_t(head[0]) != videoTag || size <= 4) {
    if (auto d = r.discard(size_t(size) + 4); !d) return fail(d.error());
    return std::string();
  }
  // Data and previous-tag size land at 5, leaving room in front for the
  // message head, so the picture is copied once, from the reader into here.
  std::string buf(size_t(size) + 9, '\0');
  if (auto d = r.readFull(buf.data() + 5, size_t(size) + 4); !d) return fail(d.error());
  const uint8_t first = uint8_t(buf[5]);
  if ((first & 0x0F) != avcCodec) return std::string();
  switch (uint8_t(buf[6])) {
    case 0: {  // sequence header: the configuration record from data byte 5 on
      buf[5] = 'H';
      writeBE32(buf.data() + 6, size - 5);
      buf.resize(size_t(size) + 5);
      buf.erase(0, 5);
      return buf;
    }
    case 1: {  // NAL units
      buf[0] = 'V';
      writeBE32(buf.data() + 1, size);
      buf[5] = (first >> 4) == 1 ? 1 : 0;
      buf[6] = head[7];  // the extension byte is the timestamp's top byte
      buf[7] = head[4];
      buf[8] = head[5];
      buf[9] = head[6];
      buf.resize(size_t(size) + 5);
      return buf;
    }
    default:
      return std::string();
  }
}

result<void> waitForWindowKeyframe(peekReader& r) {
  size_t p = flvFileHead;
  for (;;) {
    auto h = r.peek(p + flvTagHead);
    if (!h) return fail(h.error());
    const uint32_t size = be24(h->data() + p + 1);
    const uint8_t type = uint8_t((*h)[p]);
    const size_t end = p + flvTagHead + size + 4;
    auto all = r.peek(end);
    if (!all) return fail(all.error());
    if (type == videoTag && size > 5 && uint8_t((*all)[p + flvTagHead]) == 0x17 &&
        uint8_t((*all)[p + flvTagHead + 1]) == 1)
      return {};
    p = end;
  }
}

}  // namespace kv
