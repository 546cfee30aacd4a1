// Loading a keyword-list packet into a dataset against a plain decode of the same bytes, and the
// delta-to-SQL path over 10000 modified rows.
#include <benchmark/benchmark.h>

#include <cstring>

#include "data/h_data_set.h"

using namespace tolvex;

namespace {

// Rows in the packet that both load benchmarks decode; the bytes_per_row counters divide by it.
constexpr int kLoadRows = 100000;

// The keyword list's columns, in the order its query returns them.
const std::pair<const char*, TFieldType> kColumns[] = {
    {"username", TFieldType::ftLargeint},  {"keyword1", TFieldType::ftString},
    {"keyword2", TFieldType::ftString},    {"url", TFieldType::ftString},
    {"task_type", TFieldType::ftInteger},  {"PayNum", TFieldType::ftInteger},
    {"rec_id", TFieldType::ftAutoInc},     {"TimeStart", TFieldType::ftDateTime},
    {"TimeEnd", TFieldType::ftDateTime},   {"SelectFlag", TFieldType::ftBoolean},
    {"Agent_ID", TFieldType::ftString},    {"Add_Count", TFieldType::ftInteger},
    {"IsDS", TFieldType::ftBoolean},       {"DSCode", TFieldType::ftString},
    {"RemainDays", TFieldType::ftInteger}, {"LockStartTime", TFieldType::ftDateTime},
    {"mBaiduDown", TFieldType::ftBoolean}, {"mBaiduNum", TFieldType::ftInteger},
    {"mBaiduPos", TFieldType::ftInteger},
};
// Must equal the entries of kColumns and of the sizes array, since both are indexed by it.
constexpr int kColumnCount = 19;

// Writes the 19 field definitions, then one Add call per column for each row, in kColumns order.
// Values cycle with r: row 7 gives username 100007, DSCode "group 7", LockStartTime 45010.0 and a
// null mBaiduPos.
Variant KeywordListPacket(int rows) {
  TPacketWriter w;
  // A size for each column, non-zero only for the text columns: keyword1 50, keyword2 100, url
  // 500, Agent_ID 50, DSCode 50.
  const int32_t sizes[] = {0, 50, 100, 500, 0, 0, 0, 0, 0, 0, 50, 0, 0, 50, 0, 0, 0, 0, 0};
  for (int c = 0; c < kColumnCount; ++c)
    w.AddField(kColumns[c].first, kColumns[c].second, sizes[c]);
  for (int r = 0; r < rows; ++r) {
    w.BeginRow();
    w.AddInteger(100000 + r % 50);
    std::string word = "keyword " + std::to_string(r);
    w.AddText(word);
    w.AddText(word + " long tail");
    w.AddText("http://example.com/k/" + std::to_string(r));
    w.AddInteger(18);
    w.AddInteger(0);
    w.AddInteger(r + 1);
    w.AddFloat(45000.25 + r % 300);
    w.AddFloat(45030.25 + r % 300);
    w.AddBoolean(false);
    w.AddText("AG01");
    w.AddInteger(1);
    w.AddBoolean(r % 3 == 0);
    w.AddText("group " + std::to_string(r % 20));
    w.AddInteger(r % 30);
    r % 7 ? w.AddNull() : w.AddFloat(45010.0);
    w.AddBoolean(r % 5 == 0);
    w.AddInteger(r % 9);
    r % 4 ? w.AddNull() : w.AddInteger(r % 10);
  }
  return w.FinishVariant();
}

// Built once on first use and shared by both load benchmarks, so building the packet is never
// timed and both sides read identical bytes.
const Variant& LoadPacket() {
  static const Variant packet = KeywordListPacket(kLoadRows);
  return packet;
}

void BM_LoadOurs(benchmark::State& state) {
  const Variant& packet = LoadPacket();
  size_t bytes = 0;
  for (auto _ : state) {
    // A fresh dataset each iteration, so every pass measures a full load from empty.
    TClientDataSet ds;
    ds.SetData(packet);
    benchmark::DoNotOptimize(ds.RecordCount());
    bytes = ds.StorageBytes();
  }
  state.counters["bytes_per_row"] = static_cast<double>(bytes) / kLoadRows;
  state.counters["rows"] = kLoadRows;
}

// The baseline: what a hand-written decoder for this one layout does with the same bytes.
struct KeywordRow {
  int64_t username;
  std::string keyword1, keyword2, url;
  int32_t task_type, PayNum, rec_id;
  double TimeStart, TimeEnd;
  bool SelectFlag;
  std::string Agent_ID;
  int32_t Add_Count;
  bool IsDS;
  std::string DSCode;
  int32_t RemainDays;
  double LockStartTime;
  bool mBaiduDown;
  int32_t mBaiduNum, mBaiduPos;
  // Bit c is set when column c was null; has() fills it.
  uint32_t nulls;
};

struct Plain {
  const uint8_t* p;
  const uint8_t* end;
  template <class T>
  T Get() {
    if (end - p < static_cast<ptrdiff_t>(sizeof(T))) throw std::runtime_error("short");
    T v;
    std::memcpy(&v, p, sizeof(T));  // little-endian host
    p += sizeof(T);
    return v;
  }
  std::string Text() {
    uint32_t n = Get<uint32_t>();
    if (static_cast<size_t>(end - p) < n) throw std::runtime_error("short");
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    return s;
  }
  void SkipParams() {
    if (Get<uint32_t>() != 0) throw std::runtime_error("this layout has no optional parameters");
  }
};

// Reads two counts after an 8-byte lead, skips each field descriptor, then decodes every row in
// column order. Any read past the end throws runtime_error.
std::vector<KeywordRow> DecodePlain(const std::vector<uint8_t>& bytes) {
  Plain in{bytes.data(), bytes.data() + bytes.size()};
  in.p += 8;
  uint32_t fields = in.Get<uint32_t>();
  uint32_t rows = in.Get<uint32_t>();
  in.SkipParams();
  for (uint32_t f = 0; f < fields; ++f) {
    // A descriptor is skipped as a uint16 length, that many bytes plus 1+4+1 more, then its
    // parameter count.
    in.p += in.Get<uint16_t>() + 1 + 4 + 1;
    in.SkipParams();
  }
  std::vector<KeywordRow> out;
  out.reserve(rows);
  for (uint32_t r = 0; r < rows; ++r) {
    KeywordRow row{};
    in.Get<uint8_t>();
    uint8_t states[5];
    for (auto& s : states) s = in.Get<uint8_t>();
    auto has = [&](int c) {
      // Column c's 2-bit state sits at bits 2*(c%4) of byte c/4. For column 18 that is byte 4,
      // bits 4–5. A state of 0 means a value follows.
      bool v = ((states[c / 4] >> (2 * (c % 4))) & 3) == 0;
      if (!v) row.nulls |= 1u << c;
      return v;
    };
    if (has(0)) row.username = in.Get<int64_t>();
    if (has(1)) row.keyword1 = in.Text();
    if (has(2)) row.keyword2 = in.Text();
    if (has(3)) row.url = in.Text();
    if (has(4)) row.task_type = in.Get<int32_t>();
    if (has(5)) row.PayNum = in.Get<int32_t>();
    if (has(6)) row.rec_id = in.Get<int32_t>();
    if (has(7)) row.TimeStart = in.Get<double>();
    if (has(8)) row.TimeEnd = in.Get<double>();
    if (has(9)) row.SelectFlag = in.Get<uint8_t>() != 0;
    if (has(10)) row.Agent_ID = in.Text();
    if (has(11)) row.Add_Count = in.Get<int32_t>();
    if (has(12)) row.IsDS = in.Get<uint8_t>() != 0;
    if (has(13)) row.DSCode = in.Text();
    if (has(14)) row.RemainDays = in.Get<int32_t>();
    if (has(15)) row.LockStartTime = in.Get<double>();
    if (has(16)) row.mBaiduDown = in.Get<uint8_t>() != 0;
    if (has(17)) row.mBaiduNum = in.Get<int32_t>();
    if (has(18)) row.mBaiduPos = in.Get<int32_t>();
    out.push_back(std::move(row));
  }
  return out;
}

void BM_LoadBaseline(benchmark::State& state) {
  const Variant& packet = LoadPacket();
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<KeywordRow> rows = DecodePlain(packet.Bytes());
    benchmark::DoNotOptimize(rows.data());
    // Counts the row array's capacity plus heap buffers of strings whose capacity exceeds 15, with
    // their terminator.
    bytes = rows.capacity() * sizeof(KeywordRow);
    for (const auto& r : rows)
      for (const std::string* s : {&r.keyword1, &r.keyword2, &r.url, &r.Agent_ID, &r.DSCode})
        if (s->capacity() > 15) bytes += s->capacity() + 1;
  }
  state.counters["bytes_per_row"] = static_cast<double>(bytes) / kLoadRows;
  state.counters["rows"] = kLoadRows;
}

constexpr int kDeltaRows = 10000;

void BM_DeltaParse(benchmark::State& state) {
  ThDataSet ds;
  // rec_id goes in first as the key, with update, where and key flags; every other column follows
  // from kColumns.
  auto* id = ds.AddField<TAutoIncField>("rec_id");
  id->ProviderFlags = pfInUpdate | pfInWhere | pfInKey;
  for (int c = 0; c < kColumnCount; ++c)
    if (std::strcmp(kColumns[c].first, "rec_id") != 0)
      ds.AdoptField(CreateFieldOfType(kColumns[c].second, kColumns[c].first, 500));
  ds.SetData(KeywordListPacket(kDeltaRows));
  ds.SetUpdateTable("t02");
  // Each field's ProviderFlags is stored as its PROVFLAGS optional parameter, keyed by field
  // number.
  for (int i = 0; i < ds.FieldCount(); ++i)
    ds.InternalSetOptionalParam("PROVFLAGS",
                                Variant(static_cast<int32_t>(ds.Field(i)->ProviderFlags)), true,
                                ds.Field(i)->FieldNo());
  TField* keyword2 = ds.FieldByName("keyword2");
  TField* timeEnd = ds.FieldByName("TimeEnd");
  // Every row has keyword2 and TimeEnd changed, so the delta holds kDeltaRows modified rows. The
  // timed loop runs only ParseUpdateSQL.
  for (ds.First(); !ds.Eof(); ds.Next()) {
    ds.Edit();
    keyword2->SetAsString(keyword2->AsString() + " edited");
    timeEnd->SetAsFloat(timeEnd->AsFloat() + 30);
    ds.Post();
  }
  for (auto _ : state) {
    ds.ParseUpdateSQL(TUpdateMode::upWhereChanged);
    benchmark::DoNotOptimize(ds.SQLObjects().size());
  }
  // One statement per modified row is expected after the last pass.
  if (ds.SQLObjects().size() != kDeltaRows) state.SkipWithError("wrong statement count");
  // An iteration-invariant rate multiplies 10000 by the iterations and divides by the time, giving
  // rows per second.
  state.counters["rows_per_second"] =
      benchmark::Counter(kDeltaRows, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_LoadOurs)->Name("keyword_list_load_100k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadBaseline)->Name("keyword_list_load_100k/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltaParse)->Name("delta_parse_update_sql_10k/ours")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
