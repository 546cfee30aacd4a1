// The ANSI conversions of a keyword list's text (CP936) through the code page's tables against the
// same values through iconv, as each value was converted before; and what building the tables costs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/text/ansi_string.h"
#include "platform/text/code_page_table.h"
#include "platform/text/iconv_convert.h"

namespace tolvex {
namespace {

constexpr int kValues = 10000;

// The two text columns of a keyword list: keywords and group names, as UTF-8 and as CP936.
const std::vector<std::string>& Utf8Values() {
  static const std::vector<std::string> values = [] {
    const char* groups[] = {"鲜花速递", "家政服务", "分组3"};
    std::vector<std::string> v;
    for (int i = 0; i < kValues / 2; ++i) {
      v.push_back("关键词" + std::to_string(i));
      v.emplace_back(groups[i % 3]);
    }
    return v;
  }();
  return values;
}

const std::vector<std::string>& AnsiValues() {
  static const std::vector<std::string> values = [] {
    std::vector<std::string> v;
    for (const std::string& s : Utf8Values()) v.push_back(Utf8ToAnsi(s).bytes());
    return v;
  }();
  return values;
}

void DecodeOurs(benchmark::State& state) {
  SetAnsiCodePage(936);
  const auto& in = AnsiValues();
  for (auto _ : state)
    for (const std::string& s : in) benchmark::DoNotOptimize(AnsiToUtf8(std::string_view(s)));
  state.SetItemsProcessed(state.iterations() * kValues);
}

void DecodeIconv(benchmark::State& state) {
  const auto& in = AnsiValues();
  for (auto _ : state)
    for (const std::string& s : in) {
      std::string out;
      IconvAppend(s, "UTF-8", "CP936", "?", TSkip::OneByte, out);
      benchmark::DoNotOptimize(out);
    }
  state.SetItemsProcessed(state.iterations() * kValues);
}

void EncodeOurs(benchmark::State& state) {
  SetAnsiCodePage(936);
  const auto& in = Utf8Values();
  for (auto _ : state)
    for (const std::string& s : in) benchmark::DoNotOptimize(Utf8ToAnsi(s));
  state.SetItemsProcessed(state.iterations() * kValues);
}

void EncodeIconv(benchmark::State& state) {
  const auto& in = Utf8Values();
  for (auto _ : state)
    for (const std::string& s : in) {
      std::string out;
      IconvAppend(s, "CP936", "UTF-8", "?", TSkip::Utf8Sequence, out);
      benchmark::DoNotOptimize(out);
    }
  state.SetItemsProcessed(state.iterations() * kValues);
}

// Both tables of CP936, built as a process does on its first conversion each way.
void BuildOurs(benchmark::State& state) {
  for (auto _ : state) {
    auto table = TCodePageTable::Build("CP936");
    std::string out;
    table->AppendUtf8As("\xC3\xA9", out);
    benchmark::DoNotOptimize(out);
  }
}

// One list's text through iconv: the 200 000 values of 100 000 keywords.
void BuildBaselineList(benchmark::State& state) {
  const auto& in = AnsiValues();
  for (auto _ : state)
    for (int k = 0; k < 20; ++k)
      for (const std::string& s : in) {
        std::string out;
        IconvAppend(s, "UTF-8", "CP936", "?", TSkip::OneByte, out);
        benchmark::DoNotOptimize(out);
      }
}

BENCHMARK(DecodeOurs)->Name("ansi_to_utf8_10k/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(DecodeIconv)->Name("ansi_to_utf8_10k/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(EncodeOurs)->Name("utf8_to_ansi_10k/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(EncodeIconv)->Name("utf8_to_ansi_10k/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(BuildOurs)->Name("cp936_tables_build_vs_list_iconv/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BuildBaselineList)
    ->Name("cp936_tables_build_vs_list_iconv/baseline")
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvex
