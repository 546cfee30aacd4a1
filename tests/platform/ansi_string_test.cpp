#include "platform/text/ansi_string.h"

#include <gtest/gtest.h>

#include "tests/common/process_guards.h"

namespace tolvex {
namespace {

TEST(AnsiString, Cp936RoundTrip) {
  TCodePageGuard cp(936);
  const std::string utf8 = "关键词 abc";
  AnsiString a = Utf8ToAnsi(utf8);
  EXPECT_EQ(a.bytes(), std::string("\xB9\xD8\xBC\xFC\xB4\xCA abc"));
  EXPECT_EQ(AnsiToUtf8(a), utf8);
  EXPECT_EQ(AnsiToUtf16(a), u"关键词 abc");
  EXPECT_EQ(Utf16ToAnsi(u"关键词 abc"), a);
}

TEST(AnsiString, UnrepresentableAndMalformedBecomeQuestionMarks) {
  TCodePageGuard cp(936);
  EXPECT_EQ(Utf8ToAnsi("a\xF0\x9F\x98\x80"
                       "b")
                .bytes(),
            "a?b");  // emoji is not in CP936
  EXPECT_EQ(Utf8ToAnsi("a\xFF"
                       "b")
                .bytes(),
            "a?b");                                        // not UTF-8 at all
  EXPECT_EQ(AnsiToUtf8(std::string_view("x\x81")), "x?");  // lead byte without trail
  TCodePageGuard western(1252);
  EXPECT_EQ(Utf8ToAnsi("é关").bytes(), "\xE9?");
}

TEST(AnsiString, Utf16) {
  EXPECT_EQ(Utf8ToUtf16("AB"), u"AB");
  EXPECT_EQ(Utf16ToUtf8(u"推广\U0001F600"), "推广\U0001F600");
  std::u16string lone = u"a";
  lone += static_cast<char16_t>(0xD800);
  EXPECT_EQ(Utf16ToUtf8(lone), "a?");
}

// The appending forms share one buffer between values and keep the code page's converter from one
// value to the next: they must still follow a change of the code page, and append.
TEST(AnsiString, AppendingFollowsTheCodePageAndKeepsWhatWasThere) {
  std::string ansi = "head|", utf8 = "head|";
  {
    TCodePageGuard cp(936);
    AppendUtf8AsAnsi("关键词 a\xF0\x9F\x98\x80", ansi);
    AppendAnsiAsUtf8(std::string_view("\xB9\xD8 x\x81"), utf8);
    EXPECT_EQ(ansi, "head|\xB9\xD8\xBC\xFC\xB4\xCA a?");
    EXPECT_EQ(utf8, "head|关 x?");
  }
  TCodePageGuard western(1252);
  AppendUtf8AsAnsi("|é关", ansi);
  AppendAnsiAsUtf8(std::string_view("|\xE9"), utf8);
  EXPECT_EQ(ansi, "head|\xB9\xD8\xBC\xFC\xB4\xCA a?|\xE9?");
  EXPECT_EQ(utf8, "head|关 x?|é");
  EXPECT_EQ(Utf8ToAnsi("é").bytes(), "\xE9");
}

TEST(AnsiString, UnknownCodePageIsRefused) {
  TCodePageGuard cp(936);
  EXPECT_ANY_THROW(SetAnsiCodePage(99999));
  EXPECT_EQ(AnsiCodePage(), 936);
}

}  // namespace
}  // namespace tolvex
