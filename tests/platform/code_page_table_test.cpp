#include "platform/text/code_page_table.h"

#ifndef _WIN32

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "platform/text/ansi_string.h"
#include "platform/text/iconv_convert.h"
#include "tests/common/process_guards.h"

namespace tolvex {
namespace {

std::string Hex(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string h;
  for (unsigned char c : s) {
    h += digits[c >> 4];
    h += digits[c & 15];
    h += ' ';
  }
  return h;
}

std::string Utf8Of(char32_t cp) {
  std::string s;
  AppendUtf8(cp, s);
  return s;
}

// Compares the table with iconv on every input; reports the first few differences.
class TAgainstIconv {
 public:
  explicit TAgainstIconv(const TCodePageTable& t) : fTable(t) {}
  void Decode(std::string_view ansi) {
    std::string ours = "|", theirs = "|";  // appended to what is there
    fTable.AppendAsUtf8(ansi, ours);
    IconvAppend(ansi, "UTF-8", fTable.Charset(), "?", TSkip::OneByte, theirs);
    Note("decode", ansi, ours, theirs);
  }
  void Encode(std::string_view utf8) {
    std::string ours = "|", theirs = "|";
    fTable.AppendUtf8As(utf8, ours);
    IconvAppend(utf8, fTable.Charset(), "UTF-8", "?", TSkip::Utf8Sequence, theirs);
    Note("encode", utf8, ours, theirs);
  }
  // Every sequence of one and two bytes.
  void DecodeAllShortSequences() {
    for (int a = 0; a < 256; ++a) {
      const char one[1] = {static_cast<char>(a)};
      Decode({one, 1});
      for (int b = 0; b < 256; ++b) {
        const char two[2] = {static_cast<char>(a), static_cast<char>(b)};
        Decode({two, 2});
      }
    }
  }
  // Every BMP code point, surrogates included (malformed in UTF-8), alone and between letters;
  // every sequence of one and two bytes; longer sequences from bytes at the edges of UTF-8's
  // ranges; and code points beyond the BMP.
  void EncodeAllBmpAndMalformed() {
    for (char32_t cp = 0; cp < 0x10000; ++cp) {
      std::string s;
      if (cp >= 0xD800 && cp <= 0xDFFF) {  // as a careless encoder writes them
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        s = Utf8Of(cp);
      }
      Encode(s);
      Encode("a" + s + "b");
    }
    for (int a = 0; a < 256; ++a) {
      const char one[1] = {static_cast<char>(a)};
      Encode({one, 1});
      for (int b = 0; b < 256; ++b) {
        const char two[2] = {static_cast<char>(a), static_cast<char>(b)};
        Encode({two, 2});
      }
    }
    const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                   0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    for (int lead = 0xC0; lead < 0x100; ++lead)
      for (unsigned char b : edges)
        for (unsigned char c : edges) {
          const std::string three{static_cast<char>(lead), static_cast<char>(b),
                                  static_cast<char>(c)};
          Encode(three);
          Encode(three + "z");
          if (lead >= 0xF0 && lead <= 0xF7)
            for (unsigned char d : edges) Encode(three + static_cast<char>(d));
        }
    for (char32_t cp : {0x10000, 0x1F600, 0x20000, 0x2A6D6, 0x10FFFF}) {
      Encode(Utf8Of(cp));
      Encode("a" + Utf8Of(cp) + "\xE4\xB8\xAD" + Utf8Of(cp));
    }
  }
  // Random strings over bytes that matter to the code page, for the loops' bookkeeping.
  void Random(bool decode, int count) {
    std::mt19937 rng(20261214);
    const unsigned char pick[] = {0x00, 0x20, 0x3F, 0x41, 0x7E, 0x7F, 0x80, 0x81,
                                  0xA1, 0xB0, 0xC0, 0xC4, 0xD7, 0xE4, 0xB8, 0xAD,
                                  0xEF, 0xF0, 0x9F, 0xFE, 0xFF, 0x40, 0xA0, 0xE9};
    std::uniform_int_distribution<size_t> len(1, 40), which(0, sizeof pick - 1);
    for (int k = 0; k < count; ++k) {
      std::string s(len(rng), '\0');
      for (char& c : s) c = static_cast<char>(pick[which(rng)]);
      decode ? Decode(s) : Encode(s);
    }
  }
  int Differences() const { return fDifferences; }

 private:
  void Note(const char* what, std::string_view in, const std::string& ours,
            const std::string& theirs) {
    if (ours == theirs) return;
    if (++fDifferences <= 5)
      ADD_FAILURE() << fTable.Charset() << " " << what << " of " << Hex(in) << ": table gives "
                    << Hex(ours) << ", iconv gives " << Hex(theirs);
  }
  const TCodePageTable& fTable;
  int fDifferences = 0;
};

// Every table entry of a double-byte, a single-byte and the ASCII code page against iconv, both
// ways: a wrong entry, a wrong lead byte or a wrong count of bytes passed over shows here.
TEST(CodePageTable, ConvertsExactlyAsIconvDoes) {
  for (const char* charset : {"CP936", "CP1252", "ASCII"}) {
    SCOPED_TRACE(charset);
    auto table = TCodePageTable::Build(charset);
    ASSERT_NE(table, nullptr);
    TAgainstIconv check(*table);
    check.DecodeAllShortSequences();
    check.EncodeAllBmpAndMalformed();
    check.Random(true, 3000);
    check.Random(false, 3000);
    EXPECT_EQ(check.Differences(), 0);
  }
}

// A long value crosses no buffer edge wrongly: output grows past what short values use.
TEST(CodePageTable, LongValuesAppendAfterWhatIsThere) {
  auto table = TCodePageTable::Build("CP936");
  ASSERT_NE(table, nullptr);
  std::string utf8;
  for (int k = 0; k < 5000; ++k) utf8 += "关键词\xF0\x9F\x98\x80x\xFF";
  std::string ansi = "head";
  table->AppendUtf8As(utf8, ansi);
  std::string expected = "head";
  for (int k = 0; k < 5000; ++k) expected += "\xB9\xD8\xBC\xFC\xB4\xCA?x?";
  EXPECT_EQ(ansi, expected);
  std::string back = "head";
  table->AppendAsUtf8(std::string_view(ansi).substr(4), back);
  std::string roundTrip = "head";
  for (int k = 0; k < 5000; ++k) roundTrip += "关键词?x?";
  EXPECT_EQ(back, roundTrip);
}

// Code pages whose sequences are not one or two bytes, or that keep a shift state, get no table
// and stay on iconv.
TEST(CodePageTable, OnlyPlainSingleAndDoubleByteCodePagesGetOne) {
  EXPECT_EQ(TCodePageTable::Build("GB18030"), nullptr);
  EXPECT_EQ(TCodePageTable::Build("UTF-8"), nullptr);
  EXPECT_EQ(TCodePageTable::Build("ISO-2022-JP"), nullptr);
  EXPECT_EQ(TCodePageTable::Build("UTF-16LE"), nullptr);
  EXPECT_EQ(TCodePageTable::Build("no such charset"), nullptr);
  EXPECT_EQ(TCodePageTable::Of(65001), nullptr);
  EXPECT_EQ(TCodePageTable::Of(12345), nullptr);
  // glibc's CP949 passes over some pairs it then refuses (A2 E8), which no table says.
  EXPECT_EQ(TCodePageTable::Of(949), nullptr);
  for (int cp : {936, 950, 932, 1252, 20127}) EXPECT_NE(TCodePageTable::Of(cp), nullptr) << cp;
}

// Threads that meet a code page for the first time together build its tables once and all
// convert right.
TEST(CodePageTable, FirstUseFromManyThreads) {
  std::vector<std::string> results(4);
  std::vector<const TCodePageTable*> tables(4);
  {
    std::vector<std::jthread> threads;
    for (size_t k = 0; k < results.size(); ++k)
      threads.emplace_back([&, k] {
        tables[k] = TCodePageTable::Of(950);
        tables[k]->AppendUtf8As("中文\xE2\x82\xAC", results[k]);
        const std::string ansi = results[k];
        tables[k]->AppendAsUtf8(ansi, results[k]);
      });
  }
  for (size_t k = 0; k < results.size(); ++k) {
    EXPECT_EQ(tables[k], tables[0]);
    EXPECT_EQ(results[k], "\xA4\xA4\xA4\xE5\xA3\xE1中文€");
  }
}

}  // namespace
}  // namespace tolvex

#endif
