// Memory stream, compression wrapper and record pool against the plain library calls they wrap.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "support/buf_pool.h"
#include "support/memory_stream.h"
#include "support/zlib_stream.h"

namespace tolvex {
namespace {

constexpr size_t kTotal = 16u << 20;

void MemStreamOurs(benchmark::State& state) {
  uint8_t piece[64] = {1, 2, 3};
  for (auto _ : state) {
    ThMemoryStream s;
    for (size_t n = 0; n < kTotal; n += 64) s.Write(piece, 64);
    benchmark::DoNotOptimize(s.Memory());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void MemStreamBaseline(benchmark::State& state) {
  uint8_t piece[64] = {1, 2, 3};
  for (auto _ : state) {
    std::vector<uint8_t> v;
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
  for (auto _ : state) {
    IOCP_Operation_Data* r = pool.GetInstance(10000, {});
    r->DataID = 1;
    benchmark::DoNotOptimize(r);
    pool.ReleaseInstance(r);
  }
}

void PoolBaseline(benchmark::State& state) {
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
BENCHMARK(PoolBaseline)->Name("bufpools_get_release/baseline");

}  // namespace
}  // namespace tolvex

BENCHMARK_MAIN();
