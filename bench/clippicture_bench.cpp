// A 4K screenshot through the clipboard's picture conversions, bitmap to PNG
// (a picture copied on the PC) and PNG to bitmap (one from the Mac), each
// beside libpng alone doing the same on the same pixels straight from and
// into the bitmap's rows. Time, and the peak of heap memory above what was
// in use before each conversion ("peakMiB").
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <png.h>

#include <atomic>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/picture.h"

// ---- Heap accounting: every allocation of the process passes here.
namespace {
std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};

void noteAlloc(void* p) {
  if (!p) return;
  long long now = liveBytes += static_cast<long long>(malloc_usable_size(p));
  long long seen = peakBytes.load(std::memory_order_relaxed);
  while (now > seen && !peakBytes.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}
void noteFree(void* p) {
  if (p) liveBytes -= static_cast<long long>(malloc_usable_size(p));
}
}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  noteAlloc(p);
  return p;
}
void* calloc(size_t n, size_t m) {
  void* p = __libc_calloc(n, m);
  noteAlloc(p);
  return p;
}
void* realloc(void* old, size_t n) {
  noteFree(old);
  void* p = __libc_realloc(old, n);
  noteAlloc(p ? p : (n ? nullptr : p));
  if (!p && n && old) noteAlloc(old);  // the old block stays on failure
  return p;
}
void free(void* p) {
  noteFree(p);
  __libc_free(p);
}
void* memalign(size_t a, size_t n) {
  void* p = __libc_memalign(a, n);
  noteAlloc(p);
  return p;
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
  *out = memalign(a, n);
  return *out ? 0 : 12;
}
}

using namespace kv;

namespace {

constexpr uint32_t W = 3840, H = 2160;

// Something like a desktop: a gradient wallpaper, flat windows, lines of
// "text" in them; bottom-up BGRA rows with the fourth byte 0 as most
// programs leave it.
const std::string& screenshotDIB() {
  static const std::string dib = [] {
    std::string d(40 + size_t{W} * H * 4, '\0');
    auto put32 = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; i++) d[at + i] = static_cast<char>(v >> (8 * i));
    };
    put32(0, 40);
    put32(4, W);
    put32(8, H);
    d[12] = 1;
    d[14] = 32;
    uint32_t seed = 12345;
    auto rnd = [&] { return seed = seed * 1103515245 + 12345; };
    auto* px = reinterpret_cast<uint8_t*>(d.data()) + 40;
    for (uint32_t y = 0; y < H; y++)
      for (uint32_t x = 0; x < W; x++) {
        uint8_t* p = px + (size_t{H - 1 - y} * W + x) * 4;
        p[0] = static_cast<uint8_t>(x * 255 / W);
        p[1] = static_cast<uint8_t>(y * 255 / H);
        p[2] = 120;
      }
    for (int win = 0; win < 12; win++) {
      uint32_t x0 = rnd() % (W - 800), y0 = rnd() % (H - 600), w = 400 + rnd() % 400, h = 300 + rnd() % 300;
      uint8_t shade = static_cast<uint8_t>(200 + rnd() % 56);
      for (uint32_t y = y0; y < y0 + h; y++)
        for (uint32_t x = x0; x < x0 + w; x++) {
          uint8_t* p = px + (size_t{H - 1 - y} * W + x) * 4;
          bool ink = (y - y0) % 18 < 11 && (y - y0) > 30 && (rnd() >> 16) % 3 == 0;
          p[0] = p[1] = p[2] = ink ? 30 : shade;
        }
    }
    return d;
  }();
  return dib;
}

struct peakScope {
  long long base = liveBytes.load();
  peakScope() { peakBytes.store(base); }
  double mib() const { return static_cast<double>(peakBytes.load() - base) / (1 << 20); }
};

void report(benchmark::State& state, double peak) {
  state.counters["peakMiB"] = peak;
  state.counters["pixels"] = benchmark::Counter(static_cast<double>(W) * H * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}

// ---- Ours.

void BM_DIBToPNG(benchmark::State& state) {
  const std::string& dib = screenshotDIB();
  double peak = 0;
  for (auto _ : state) {
    peakScope scope;
    auto png = dibToPNG(dib, 1);
    benchmark::DoNotOptimize(png->data());
    peak = std::max(peak, scope.mib());
  }
  report(state, peak);
}
BENCHMARK(BM_DIBToPNG)->Unit(benchmark::kMillisecond);

void BM_PNGToDIB(benchmark::State& state) {
  std::string png = dibToPNG(screenshotDIB(), 1).value();
  double peak = 0;
  for (auto _ : state) {
    peakScope scope;
    auto dib = dibFromPNG(png);
    benchmark::DoNotOptimize(dib->data());
    peak = std::max(peak, scope.mib());
  }
  state.counters["pngMiB"] = static_cast<double>(png.size()) / (1 << 20);
  report(state, peak);
}
BENCHMARK(BM_PNGToDIB)->Unit(benchmark::kMillisecond);

// ---- libpng alone, straight on the bitmap's rows (same level, same filter).

void grow(png_structp p, png_bytep d, size_t n) {
  static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(d), n);
}

struct source {
  const std::string* s;
  size_t pos;
};
void take(png_structp p, png_bytep out, size_t n) {
  auto* src = static_cast<source*>(png_get_io_ptr(p));
  std::memcpy(out, src->s->data() + src->pos, n);
  src->pos += n;
}

std::string libpngEncode(const std::string& dib) {
  std::string out;
  out.reserve(dib.size() / 4);
  std::vector<png_bytep> rows(H);
  for (uint32_t y = 0; y < H; y++)
    rows[y] = reinterpret_cast<png_bytep>(const_cast<char*>(dib.data())) + 40 + size_t{H - 1 - y} * W * 4;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  if (setjmp(png_jmpbuf(p))) std::abort();
  png_set_write_fn(p, &out, grow, nullptr);
  png_set_IHDR(p, info, W, H, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(p, 1);
  png_set_filter(p, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_write_info(p, info);
  png_set_bgr(p);
  png_write_image(p, rows.data());
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return out;
}

void BM_DIBToPNG_libpngAlone(benchmark::State& state) {
  const std::string& dib = screenshotDIB();
  double peak = 0;
  for (auto _ : state) {
    peakScope scope;
    std::string png = libpngEncode(dib);
    benchmark::DoNotOptimize(png.data());
    peak = std::max(peak, scope.mib());
  }
  report(state, peak);
}
BENCHMARK(BM_DIBToPNG_libpngAlone)->Unit(benchmark::kMillisecond);

void BM_PNGToDIB_libpngAlone(benchmark::State& state) {
  std::string png = libpngEncode(screenshotDIB());
  double peak = 0;
  for (auto _ : state) {
    peakScope scope;
    std::string dib(40 + size_t{W} * H * 4, '\0');
    std::vector<png_bytep> rows(H);
    for (uint32_t y = 0; y < H; y++) rows[y] = reinterpret_cast<png_bytep>(dib.data()) + 40 + size_t{H - 1 - y} * W * 4;
    source src{&png, 0};
    png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    if (setjmp(png_jmpbuf(p))) std::abort();
    png_set_read_fn(p, &src, take);
    png_read_info(p, info);
    png_set_bgr(p);
    png_read_update_info(p, info);
    png_read_image(p, rows.data());
    png_destroy_read_struct(&p, &info, nullptr);
    benchmark::DoNotOptimize(dib.data());
    peak = std::max(peak, scope.mib());
  }
  report(state, peak);
}
BENCHMARK(BM_PNGToDIB_libpngAlone)->Unit(benchmark::kMillisecond);

}  // namespace
