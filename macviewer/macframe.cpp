#include "macviewer/macframe.h"

#include <algorithm>
#include <limits>

#include "base/ascii.h"
#include "base/json.h"
#include "core/sign.h"
#include "macviewer/macdecode.h"

namespace kv {

result<std::shared_ptr<macCipher>> macFrameCipher(std::string_view pairKey) {
  if (pairKey.empty()) return fail("no pair key");
  return std::make_shared<macCipher>(macFrameKey(pairKey));
}

namespace {

result<void> readExact(const macByteReader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = r(buf + got, n - got);
    if (!k) return fail(k.error());
    if (*k == 0) return fail(got == 0 ? "EOF" : "unexpected EOF");
    got += *k;
  }
  return {};
}

uint32_t be32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
int32_t s32(std::string_view f, size_t at) {
  return static_cast<int32_t>(be32(reinterpret_cast<const unsigned char*>(f.data() + at)));
}
int64_t s64(std::string_view f, size_t at) {
  uint64_t hi = uint32_t(s32(f, at)), lo = uint32_t(s32(f, at + 4));
  return static_cast<int64_t>(hi << 32 | lo);
}

// What the Mac may sensibly send, so that no later sum or product of these
// numbers leaves its type.
constexpr int64_t pointLimit = 1'000'000;
bool inRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

}  // namespace

result<std::string> readMacFrame(const macByteReader& r, uint32_t limit) {
  unsigned char head[4];
  if (auto k = readExact(r, reinterpret_cast<char*>(head), 4); !k) return fail(k.error());
  uint32_t n = be32(head);
  if (n == 0 || n > limit) return fail("invalid Mac video frame length");
  std::string out(n, '\0');
  if (auto k = readExact(r, out.data(), n); !k) {
    if (k.error().msg == "EOF") return fail("unexpected EOF");
    return fail(k.error());
  }
  return out;
}

std::string sealMacInput(macCipher& c, std::string_view plain) {
  std::string sealed = aesGcmSealRaw(c.key, plain, labels::macInput);
  std::string out(4, '\0');
  uint32_t n = static_cast<uint32_t>(sealed.size());
  out[0] = char(n >> 24);
  out[1] = char(n >> 16);
  out[2] = char(n >> 8);
  out[3] = char(n);
  return out + sealed;
}

result<void> writeMacInput(const std::function<result<void>(std::string_view)>& w, macCipher& c,
                           std::string_view plain) {
  std::string frame = sealMacInput(c, plain);
  if (frame.size() == 4) return fail("input could not be sealed");
  return w(frame);
}

void macFrameMetadata(std::string_view f, size_t len, macBitmap& b) {
  len = std::min(len, f.size());
  if (len >= 16) {
    macRect r{s32(f, 0), s32(f, 4), s32(f, 8), s32(f, 12)};
    if (inRange(r.x, -pointLimit, pointLimit) && inRange(r.y, -pointLimit, pointLimit) && inRange(r.w, 0, pointLimit) &&
        inRange(r.h, 0, pointLimit))
      b.bounds = r;
  }
  if (len >= 32) {
    macRect r{s32(f, 16), s32(f, 20), s32(f, 24), s32(f, 28)};
    if (inRange(r.x, 0, pointLimit) && inRange(r.y, 0, pointLimit) && inRange(r.w, 0, pointLimit) &&
        inRange(r.h, 0, pointLimit))
      b.lights = r;
  }
  if (len >= 56) {
    // Times from the Mac's clock; a negative or absurd one counts as unsent.
    constexpr int64_t maxMs = int64_t(1) << 50, maxUs = int64_t(1) << 40;
    int64_t cap = s64(f, 32), waited = s64(f, 40), enc = s64(f, 48);
    b.capturedMs = inRange(cap, 0, maxMs) ? cap : 0;
    b.waitedUs = inRange(waited, 0, maxUs) ? waited : 0;
    b.encodeUs = inRange(enc, 0, maxUs) ? enc : 0;
  }
  if (len >= 60) {
    int32_t r = s32(f, 56);
    if (inRange(r, 0, 1920)) {
      b.radius = r;
      b.cornersFilled = true;
    }
  }
}

void macFrameHeader(std::string_view j, macBitmap& b) {
  if (j.size() < 26) return;
  auto* u = reinterpret_cast<const unsigned char*>(j.data());
  if (u[0] != 0xFF || u[1] != 0xD8 || u[2] != 0xFF || u[3] != 0xEF) return;
  if (j.substr(6, 4) != "TQW1") return;
  size_t L = size_t(u[4]) << 8 | u[5];
  if (L < 22 || j.size() < L + 4) return;
  macFrameMetadata(j.substr(10, L - 6), L - 6, b);
}

macDecoded decodeMacPacket(wicDecoder* wic, macCipher& c, std::string_view frame, macPixelBudget* budget) {
  if (frame.size() < macNonceSize + aesGcmKeyed::tagSize) return {};
  std::string plain(frame.size() - macNonceSize - aesGcmKeyed::tagSize, '\0');
  if (!c.gcm.open(frame.substr(0, macNonceSize), frame.substr(macNonceSize), {std::span<char>(plain)})) return {};
  if (plain.empty()) return {};
  if (plain[0] == '{') return plain;
  auto pic = decodeMacJPEG(wic, plain, budget);
  if (!pic) return {};
  auto b = std::make_shared<macBitmap>();
  b->pixels = std::move(pic->pixels);
  b->w = pic->w;
  b->h = pic->h;
  b->stride = pic->stride;
  macFrameHeader(plain, *b);
  // What the Mac says of its buttons and corners must fit its window.
  const macRect& L = b->lights;
  if (L.x + L.w > b->bounds.w || L.y + L.h > b->bounds.h) b->lights = {};
  b->radius = std::min(b->radius, std::min(b->w, b->h) / 2);
  if (!b->cornersFilled) {
    b->radius = cornerRadius(*b);
    fillCorners(*b);
  }
  coverButtons(*b);
  return b;
}

namespace {

// Reads one field the way a typed decoder would: null leaves it, a value of
// another type or out of range marks the record and leaves zero.
template <class T>
void readNumber(const json& v, T& out, bool& ok) {
  if (v.is_null()) return;
  if (!v.is_number_integer()) {
    ok = false;
    return;
  }
  bool fits = v.is_number_unsigned() ? v.get<uint64_t>() <= uint64_t(std::numeric_limits<T>::max())
                                     : inRange(v.get<int64_t>(), int64_t(std::numeric_limits<T>::min()),
                                               int64_t(std::numeric_limits<T>::max()));
  if (!fits) {
    ok = false;
    out = 0;
    return;
  }
  out = v.is_number_unsigned() ? static_cast<T>(v.get<uint64_t>()) : static_cast<T>(v.get<int64_t>());
}

void readText(const json& v, std::string& out, bool& ok) {
  if (v.is_null()) return;
  if (!v.is_string()) {
    ok = false;
    out.clear();
    return;
  }
  out = v.get<std::string>();
}

}  // namespace

std::optional<macControl> parseMacControl(std::string_view text) {
  auto j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  macControl c;
  for (auto& [key, v] : j.items()) {
    std::string k = asciiLower(key);
    if (k == "open") {
      readNumber(v, c.open, c.ok);
    } else if (k == "title") {
      readText(v, c.title, c.ok);
    } else if (k == "app") {
      readText(v, c.app, c.ok);
    } else if (k == "cursor") {
      readText(v, c.cursor, c.ok);
    } else if (k == "hx") {
      readNumber(v, c.hx, c.ok);
    } else if (k == "hy") {
      readNumber(v, c.hy, c.ok);
    } else if (k == "n") {
      readNumber(v, c.n, c.ok);
    } else if (k == "w") {
      readNumber(v, c.w, c.ok);
    } else if (k == "corner") {
      if (v.is_null()) {
        c.corner.reset();
      } else if (v.is_string()) {
        c.corner = v.get<std::string>();
      } else {
        c.ok = false;
        c.corner.reset();
      }
    }
  }
  return c;
}

std::optional<macCorner> macCornerOf(const macControl& c) {
  if (!c.corner) return std::nullopt;
  auto a = base64Decode(*c.corner);
  if (!a || c.n < 0 || c.n > 512 || c.w <= 0) return std::nullopt;
  if (int64_t(a->size()) != int64_t(c.n) * c.n) return std::nullopt;
  return macCorner{c.n, c.w, std::move(*a)};
}

void addToBatch(std::vector<macInputRecord>& batch, const macInputRecord& r) {
  if (!batch.empty()) {
    auto& last = batch.back();
    if (r.kind() == 1 && last.kind() == 1 && r.v[3] == last.v[3]) {
      last = r;
      return;
    }
    if (r.kind() == 7 && (r.v[1] == 5 || r.v[1] == 6) && last.kind() == 7 && last.v[1] == r.v[1]) {
      last = r;
      return;
    }
  }
  batch.push_back(r);
}

std::string encodeBatch(const std::vector<macInputRecord>& batch) {
  std::string out = "[";
  for (size_t i = 0; i < batch.size(); i++) {
    if (i) out += ',';
    out += '[';
    for (size_t k = 0; k < 5; k++) {
      if (k) out += ',';
      out += std::to_string(batch[i].v[k]);
    }
    out += ']';
  }
  return out + "]";
}

std::optional<uint32_t> parseMacWindowID(std::string_view t) {
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + uint64_t(ch - '0');
    if (v > 0xffffffffull) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace kv
