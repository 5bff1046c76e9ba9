// The free-commit measure the window streamer asks for whenever it picks an
// encoder, beside the bare system call it wraps; and the support log's tail
// of a 1 GiB log, beside a plain read of the same 512 KiB, with the bytes
// each one took from the file counted.
#include <benchmark/benchmark.h>
#include <sys/sysinfo.h>

#include <istream>
#include <streambuf>
#include <string>

#include "upkeep/memory.h"
#include "upkeep/remotecare.h"

namespace kv {
namespace {

void BM_CommitFreeMB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(commitFreeMB());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommitFreeMB);

void BM_CommitFreeMBSysinfo(benchmark::State& state) {
  for (auto _ : state) {
    struct sysinfo si {};
    benchmark::DoNotOptimize(::sysinfo(&si));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommitFreeMBSysinfo);

// A seekable log of the given size made of 100-byte lines, generated as it
// is read, counting every byte handed out.
class bigLog final : public std::streambuf {
 public:
  explicit bigLog(int64_t size) : size_(size) {}
  int64_t served = 0;

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    int64_t base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::end ? size_ : pos_;
    pos_ = base + off;
    setg(nullptr, nullptr, nullptr);
    return pos_;
  }
  pos_type seekpos(pos_type p, std::ios_base::openmode m) override { return seekoff(p, std::ios_base::beg, m); }
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    std::streamsize k = std::min<std::streamsize>(n, size_ - pos_);
    for (std::streamsize i = 0; i < k; ++i) s[i] = (pos_ + i) % 100 == 99 ? '\n' : 'x';
    pos_ += k;
    served += k;
    return k;
  }
  int_type underflow() override { return traits_type::eof(); }

 private:
  int64_t size_;
  int64_t pos_ = 0;
};

constexpr int64_t oneGiB = int64_t(1) << 30;

void BM_TailFile1GiB(benchmark::State& state) {
  int64_t served = 0;
  for (auto _ : state) {
    bigLog log(oneGiB);
    std::istream in(&log);
    benchmark::DoNotOptimize(tailOf(in, oneGiB, supportLogMax));
    served = log.served;
  }
  state.counters["bytes_read"] = static_cast<double>(served);
  state.SetBytesProcessed(state.iterations() * supportLogMax);
}
BENCHMARK(BM_TailFile1GiB);

void BM_TailFile1GiBPlainRead(benchmark::State& state) {
  int64_t served = 0;
  std::string buf(supportLogMax, '\0');
  for (auto _ : state) {
    bigLog log(oneGiB);
    std::istream in(&log);
    in.seekg(oneGiB - supportLogMax);
    in.read(buf.data(), supportLogMax);
    benchmark::DoNotOptimize(buf.data());
    served = log.served;
  }
  state.counters["bytes_read"] = static_cast<double>(served);
  state.SetBytesProcessed(state.iterations() * supportLogMax);
}
BENCHMARK(BM_TailFile1GiBPlainRead);

}  // namespace
}  // namespace kv
