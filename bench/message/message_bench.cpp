// Message encoding figures against plain baselines measured in the same run:
//   message_bytearray_1MiB  a request whose parameter is a 1 MiB byte-array variant, written and
//                           read back uncompressed, vs memcpy of the same bytes twice between
//                           buffers allocated once
//   message_typical_request names, five integers, two texts and a 200-element variant array,
//                           written and read back, vs a hand-written loop over the same bytes
//   message_compressed_1MiB a 1 MiB body written compressed and read back, vs compress2 and
//                           uncompress of the same body
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "message/bin_message.h"

namespace tolvex {
namespace {

constexpr size_t kMiB = 1 << 20;

std::vector<uint8_t> RandomBytes(size_t n) {
  std::mt19937 rng(1);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Text-like content that deflates to about a third, like a data packet.
std::vector<uint8_t> PacketLikeBytes(size_t n) {
  std::mt19937 rng(2);
  const char* words[] = {"keyword", "百度", "2024-05-06", "group", "12345", "status", " ", "\t"};
  std::string s;
  while (s.size() < n) {
    s += words[rng() % 8];
    s += std::to_string(rng() % 1000);
  }
  return std::vector<uint8_t>(s.begin(), s.begin() + static_cast<long>(n));
}

// ---- 1 MiB byte array -----------------------------------------------------------------------

void ByteArrayOurs(benchmark::State& state) {
  const std::vector<uint8_t> payload = RandomBytes(kMiB);
  ThROBinMessage writer;
  writer.SetUseCompression(false);
  ThROBinMessage reader;
  const Variant v = Variant::ByteArray(payload.data(), payload.size());
  for (auto _ : state) {
    writer.InitializeRequestMessage(nullptr, "QWServerLib", "QW_MSSQL_Service", "UpdateDataADO");
    writer.WriteVariant("Data", v);
    auto wire = std::make_unique<ThMemoryStream>();
    writer.WriteToStream(*wire);
    reader.ReadFromStream(std::move(wire));  // the channel hands its stream over
    Variant back;
    reader.ReadVariant("Data", back);
    benchmark::DoNotOptimize(back.Bytes().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

void ByteArrayBaseline(benchmark::State& state) {
  const std::vector<uint8_t> payload = RandomBytes(kMiB);
  // Allocated once, as the message side keeps its buffers: fresh zero-filled vectors per
  // iteration would measure the page faults of new memory instead of the copies.
  std::vector<uint8_t> a(kMiB), b(kMiB);
  for (auto _ : state) {
    std::memcpy(a.data(), payload.data(), kMiB);
    benchmark::ClobberMemory();
    std::memcpy(b.data(), a.data(), kMiB);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

// ---- typical request ------------------------------------------------------------------------

struct Typical {
  int32_t ints[5] = {30001, 50, -1, 0, 1000};
  std::string sql = "select * from t02 where task_type=:TaskType and customer_id=:CustomerID";
  std::string globalId = "{C69B876D-2486-408A-BB74-1A0EE5892847}";
  Variant params;
  Typical() {
    params = Variant::CreateArray(0, 199, varVariant);
    for (int32_t i = 0; i < 200; ++i) params.PutElement(i, i * 7);
  }
};

void TypicalOurs(benchmark::State& state) {
  const Typical t;
  // About 1.7 KB, above the data module's 1432-byte threshold: compression is switched off here so
  // that the encoding is measured (message_compressed_1MiB measures the compressed path).
  ThROBinMessage writer;
  writer.SetUseCompression(false);
  ThROBinMessage reader;
  ThMemoryStream wire;
  for (auto _ : state) {
    writer.InitializeRequestMessage(nullptr, "QWServerLib", "QW_MSSQL_Service", "GetDataListADO");
    writer.WriteUnicodeString("SQL", t.sql);
    for (int32_t v : t.ints) writer.WriteInteger("AppID", v);
    writer.WriteUnicodeString("GlobalID", t.globalId);
    writer.WriteVariant("Params", t.params);
    wire.Clear();
    writer.WriteToStream(wire);
    reader.ReadFromStream(wire);
    std::string sql, globalId;
    int32_t ints[5];
    Variant params;
    reader.ReadUnicodeString("SQL", sql);
    for (int32_t& v : ints) reader.ReadInteger("AppID", v);
    reader.ReadUnicodeString("GlobalID", globalId);
    reader.ReadVariant("Params", params);
    benchmark::DoNotOptimize(params.ArrayElementCount());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The same bytes by hand: header, names, values; then the values parsed back.
void TypicalBaseline(benchmark::State& state) {
  const Typical t;
  std::vector<uint8_t> buf;
  auto put = [&](const void* p, size_t n) {
    const size_t at = buf.size();
    buf.resize(at + n);
    std::memcpy(buf.data() + at, p, n);
  };
  auto put32 = [&](int32_t v) { put(&v, 4); };
  auto putUtf8 = [&](const std::string& s) {
    put32(static_cast<int32_t>(s.size()));
    put(s.data(), s.size());
  };
  auto putUtf16 = [&](const std::string& s) {
    std::u16string u(s.begin(), s.end());  // ASCII
    put32(static_cast<int32_t>(u.size()));
    put(u.data(), u.size() * 2);
  };
  std::vector<int32_t> items(200);
  for (int32_t i = 0; i < 200; ++i) items[static_cast<size_t>(i)] = i * 7;
  for (auto _ : state) {
    buf.clear();
    uint8_t header[24] = {'R', 'O', '1', '0', '0'};
    put(header, 24);
    putUtf8("QW_MSSQL_Service");
    putUtf8("GetDataListADO");
    putUtf16(t.sql);
    for (int32_t v : t.ints) put32(v);
    putUtf16(t.globalId);
    put32(0x200C);
    put32(0);
    put32(199);
    for (int32_t v : items) {
      put32(3);
      put32(v);
    }
    // Read back.
    std::vector<uint8_t> copy(buf);
    size_t pos = 24;
    auto get32 = [&] {
      int32_t v;
      std::memcpy(&v, copy.data() + pos, 4);
      pos += 4;
      return v;
    };
    auto getUtf8 = [&] {
      const int32_t n = get32();
      std::string s(reinterpret_cast<const char*>(copy.data() + pos), static_cast<size_t>(n));
      pos += static_cast<size_t>(n);
      return s;
    };
    auto getUtf16 = [&] {
      const int32_t n = get32();
      std::u16string u(static_cast<size_t>(n), u'\0');
      std::memcpy(u.data(), copy.data() + pos, static_cast<size_t>(n) * 2);
      pos += static_cast<size_t>(n) * 2;
      return std::string(u.begin(), u.end());
    };
    std::string iface = getUtf8(), name = getUtf8(), sql = getUtf16();
    int32_t ints[5];
    for (int32_t& v : ints) v = get32();
    std::string globalId = getUtf16();
    get32();
    const int32_t low = get32(), high = get32();
    std::vector<int32_t> back;
    for (int32_t i = low; i <= high; ++i) {
      get32();
      back.push_back(get32());
    }
    benchmark::DoNotOptimize(back.data());
    benchmark::DoNotOptimize(sql.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// ---- compressed 1 MiB body ------------------------------------------------------------------

void CompressedOurs(benchmark::State& state) {
  const std::vector<uint8_t> payload = PacketLikeBytes(kMiB);
  ThROBinMessage writer;
  writer.SetMinSizeForCompression(1432);
  ThROBinMessage reader;
  for (auto _ : state) {
    writer.InitializeRequestMessage(nullptr, "", "", "");
    // Empty names (8 bytes), then the payload: the body is the payload as in the baseline.
    writer.Body().Write(payload.data(), static_cast<int32_t>(kMiB));
    auto wire = std::make_unique<ThMemoryStream>();
    writer.WriteToStream(*wire);
    reader.ReadFromStream(std::move(wire));
    benchmark::DoNotOptimize(reader.Body().Memory());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

void CompressedBaseline(benchmark::State& state) {
  const std::vector<uint8_t> payload = PacketLikeBytes(kMiB);
  std::vector<uint8_t> packed(compressBound(kMiB));  // allocated once, as the message keeps its
  std::vector<uint8_t> back(kMiB);                   // buffers
  for (auto _ : state) {
    uLongf packedSize = packed.size();
    compress2(packed.data(), &packedSize, payload.data(), kMiB, Z_DEFAULT_COMPRESSION);
    uLongf size = kMiB;
    uncompress(back.data(), &size, packed.data(), packedSize);
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

const bool registered = [] {
  benchmark::RegisterBenchmark("message_bytearray_1MiB/ours", ByteArrayOurs);
  benchmark::RegisterBenchmark("message_bytearray_1MiB/baseline", ByteArrayBaseline);
  benchmark::RegisterBenchmark("message_typical_request/ours", TypicalOurs);
  benchmark::RegisterBenchmark("message_typical_request/baseline", TypicalBaseline);
  benchmark::RegisterBenchmark("message_compressed_1MiB/ours", CompressedOurs);
  benchmark::RegisterBenchmark("message_compressed_1MiB/baseline", CompressedBaseline);
  return true;
}();

}  // namespace
}  // namespace tolvex

BENCHMARK_MAIN();
