// Memory stream, compression wrapper and record pool against the plain library calls they wrap.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "support/buf_pool.h"
#include "support/memory_stream.h"
#include "support/zlib_stream.h"

namespace tolvex {
namespace {

constexpr size_t kTotal = 16u << 20;

// Both sides keep their buffer from one iteration to the next (the first iteration grows it), so
// that the appends are measured and not the system's page faults of fresh memory.
void MemStreamOurs(benchmark::State& state) {
  uint8_t piece[64] = {1, 2, 3};
  ThMemoryStream s;
  for (auto _ : state) {
    s.Seek(0, soBeginning);
    for (size_t n = 0; n < kTotal; n += 64) s.Write(piece, 64);
    benchmark::DoNotOptimize(s.Memory());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void MemStreamBaseline(benchmark::State& state) {
  uint8_t piece[64] = {1, 2, 3};
  std::vector<uint8_t> v;
  for (auto _ : state) {
    v.clear();
    for (size_t n = 0; n < kTotal; n += 64) v.insert(v.end(), piece, piece + 64);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

std::string MixedText(size_t n) {
  std::mt19937 rng(11);
  const char* words[] = {"keyword ",    "关键词",    "drop-down ", "2026-12-13 ",
                         "position 3 ", "推广天数 ", "\r\n"};
  std::string s;
  while (s.size() < n) s += words[rng() % 7];
  s.resize(n);
  return s;
}

const std::string& Payload() {
  static const std::string text = MixedText(1 << 20);
  return text;
}

void ZlibOurs(benchmark::State& state) {
  const std::string& text = Payload();
  ThMemoryStream in;
  in.Write(text.data(), static_cast<int32_t>(text.size()));
  for (auto _ : state) {
    ThMemoryStream z, back;
    in.Seek(0, soBeginning);
    ZCompressStream(in, z, zcDefault);
    z.Seek(0, soBeginning);
    ZDecompressStream(z, back, static_cast<int32_t>(text.size()));
    benchmark::DoNotOptimize(back.Memory());
  }
}

void ZlibBaseline(benchmark::State& state) {
  const std::string& text = Payload();
  std::vector<Bytef> z(compressBound(text.size()));
  std::vector<Bytef> back(text.size());
  for (auto _ : state) {
    uLongf zn = z.size();
    compress2(z.data(), &zn, reinterpret_cast<const Bytef*>(text.data()), text.size(),
              Z_DEFAULT_COMPRESSION);
    uLongf bn = back.size();
    uncompress(back.data(), &bn, z.data(), zn);
    benchmark::DoNotOptimize(back.data());
  }
}

void PoolOurs(benchmark::State& state) {
  TBufPools pool(10000);
  // Every record handed out and released once before the timing, as the baseline builds its
  // records before it: the pool's block is taken from the system untouched, and its first pass
  // would otherwise time 10 000 first touches of fresh pages, not the pool.
  {
    std::vector<IOCP_Operation_Data*> all;
    for (int i = 0; i < pool.PoolSize(); ++i) all.push_back(pool.GetInstance());
    for (IOCP_Operation_Data*& r : all) pool.ReleaseInstance(r);
  }
  for (auto _ : state) {
    IOCP_Operation_Data* r = pool.GetInstance(10000, {});
    r->DataID = 1;
    benchmark::DoNotOptimize(r);
    pool.ReleaseInstance(r);
  }
}

// The plain way to do the pool's work: the same 10 000 records in a std::deque under a mutex,
// taken from the front and put back at the tail cleared as the pool clears them. First-in
// first-out over that many records touches a cold record each cycle on both sides.
void PoolFifoBaseline(benchmark::State& state) {
  constexpr int kRecords = 10000;
  std::vector<std::unique_ptr<IOCP_Operation_Data>> records;
  std::deque<IOCP_Operation_Data*> fifo;
  for (int i = 0; i < kRecords; ++i) {
    records.push_back(std::make_unique<IOCP_Operation_Data>());
    fifo.push_back(records.back().get());
  }
  std::mutex lock;
  for (auto _ : state) {
    IOCP_Operation_Data* r;
    {
      std::lock_guard<std::mutex> g(lock);
      r = fifo.front();
      fifo.pop_front();
    }
    r->DataID = 1;
    benchmark::DoNotOptimize(r);
    r->Intf_ROThreadPoolCallback.reset();
    r->Intf_ChannelWorker.reset();
    std::memset(static_cast<IOCP_Operation_Plain*>(r), 0, sizeof(IOCP_Operation_Plain));
    std::lock_guard<std::mutex> g(lock);
    fifo.push_back(r);
  }
}

// For information: a fresh record from the heap each time (no FIFO order, so the allocator hands
// back the same warm block every cycle).
void PoolNewDelete(benchmark::State& state) {
  for (auto _ : state) {
    auto* r = new IOCP_Operation_Data();  // value-initialised: cleared like a pooled record
    r->DataID = 1;
    benchmark::DoNotOptimize(r);
    delete r;
  }
}

BENCHMARK(MemStreamOurs)->Name("memstream_append_64B/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(MemStreamBaseline)->Name("memstream_append_64B/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibOurs)->Name("zlib_roundtrip_1MiB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibBaseline)->Name("zlib_roundtrip_1MiB/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(PoolOurs)->Name("bufpools_get_release/ours");
BENCHMARK(PoolFifoBaseline)->Name("bufpools_get_release/baseline");
BENCHMARK(PoolOurs)->Name("bufpools_get_release_vs_new_delete/ours");
BENCHMARK(PoolNewDelete)->Name("bufpools_get_release_vs_new_delete/baseline");

}  // namespace
}  // namespace tolvex

BENCHMARK_MAIN();
