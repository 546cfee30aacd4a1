// Writing a grid-sized table to .xls against writing the same values as CSV with std::ofstream.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/xls/xls_writer.h"

namespace tolvex {
namespace {

// Rows written per iteration by both writers.
constexpr int kRows = 100000;

// Ten columns as the keyword list has them: numbers, texts (unique and repeated), a boolean and
// date-times.
struct TTable {
  std::vector<int64_t> Id;
  std::vector<std::string> Keyword, Group, Url;
  std::vector<bool> Down;
  std::vector<double> Start, End, Price;
  std::vector<int> Days, Pos;
};

// Built once outside the timed loops. Row r gets, for example, Start 46000.25 + r / 1000, so row
// 500 has 46000.75. Group repeats every 20 rows and Down is true for every third row.
const TTable& Table() {
  static const TTable t = [] {
    TTable t;
    for (int r = 0; r < kRows; ++r) {
      t.Id.push_back(1000000 + r);
      t.Keyword.push_back("关键词" + std::to_string(r));
      t.Group.push_back("分组" + std::to_string(r % 20));
      t.Url.push_back("http://example.com/item/" + std::to_string(r));
      t.Down.push_back(r % 3 == 0);
      t.Start.push_back(46000.25 + r / 1000.0);
      t.End.push_back(46030.75 + r / 1000.0);
      t.Price.push_back(r * 0.01);
      t.Days.push_back(r % 31);
      t.Pos.push_back(r % 10);
    }
    return t;
  }();
  return t;
}

std::string TempPath(const char* name) {
  return std::string("/tmp/tolvex_bench_") + name;
}

// A new writer per iteration, with its ten headers and widths. Values are added row by row in
// header order, and the file is removed once after all iterations.
void WriteXls(benchmark::State& state) {
  const TTable& t = Table();
  const std::string path = TempPath("out.xls");
  for (auto _ : state) {
    TXlsWriter w({{"rec_id", 10},
                  {"关键词", 30},
                  {"词条分组", 12},
                  {"网址", 30},
                  {"已出下拉", 8},
                  {"最后充值时间", 19},
                  {"到期时间", 19},
                  {"单价", 8},
                  {"剩余天数", 8},
                  {"下拉位置", 8}});
    // Lets the writer reserve room for all rows up front.
    w.ReserveRows(kRows);
    for (int r = 0; r < kRows; ++r) {
      w.BeginRow();
      w.AddNumber(double(t.Id[r]));
      w.AddText(t.Keyword[r]);
      w.AddText(t.Group[r]);
      w.AddText(t.Url[r]);
      w.AddBoolean(t.Down[r]);
      w.AddDateTime(t.Start[r]);
      w.AddDateTime(t.End[r]);
      w.AddNumber(t.Price[r]);
      w.AddNumber(t.Days[r]);
      w.AddNumber(t.Pos[r]);
    }
    w.SaveToFile(path);
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Writes the same ten values per row with no quoting, booleans as TRUE/FALSE. The file is
// truncated on each iteration so every run writes from scratch.
void WriteCsv(benchmark::State& state) {
  const TTable& t = Table();
  const std::string path = TempPath("out.csv");
  for (auto _ : state) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "rec_id,关键词,词条分组,网址,已出下拉,最后充值时间,到期时间,单价,剩余天数,下拉位置\n";
    for (int r = 0; r < kRows; ++r) {
      out << t.Id[r] << ',' << t.Keyword[r] << ',' << t.Group[r] << ',' << t.Url[r] << ','
          << (t.Down[r] ? "TRUE" : "FALSE") << ',' << t.Start[r] << ',' << t.End[r] << ','
          << t.Price[r] << ',' << t.Days[r] << ',' << t.Pos[r] << '\n';
    }
    out.close();
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(WriteXls)->Name("xls_write_100k_rows/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(WriteCsv)->Name("xls_write_100k_rows/baseline")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvex

BENCHMARK_MAIN();
