/*
 * Checks the text helpers: trimming, strict 32-bit integer parsing, printf-style formatting of
 * long results, and host:port parsing. The throwing parsers raise EConvertError on bad input,
 * while TryStrToEndpoint returns false and leaves its output untouched.
 */
#include "platform/text/text_helpers.h"

#include <gtest/gtest.h>

#include "platform/core/exception.h"

namespace tolvex {
namespace {

TEST(TextHelpersTest, TrimDropsBlanksAndControlCharactersAtBothEnds) {
  EXPECT_EQ(TrimText(" \t\r\n a b \x01\x1f "), "a b");
  EXPECT_EQ(TrimText("   "), "");
  EXPECT_EQ(TrimText("\xe5\xbc\xa0 "), "\xe5\xbc\xa0");  // bytes above 0x7F are text
}

TEST(TextHelpersTest, StrToIntTakesSignAndDigitsWithinTheRange) {
  const struct {
    const char* text;
    int32_t value;
  } ok[] = {
      {"0", 0}, {" 42 ", 42}, {"+7", 7}, {"-2147483648", INT32_MIN}, {"2147483647", INT32_MAX}};
  for (const auto& c : ok) EXPECT_EQ(StrToInt(c.text), c.value) << c.text;
  // Rejected inputs include empty or blank text, a lone sign, an embedded blank, a hex prefix and
  // values one past either end of the int32 range.
  for (const char* bad :
       {"", " ", "-", "12a", "1 2", "0x10", "2147483648", "-2147483649", "99999999999999999999"})
    EXPECT_THROW(StrToInt(bad), EConvertError) << bad;
}

TEST(TextHelpersTest, FmtGrowsPastItsBuffer) {
  EXPECT_EQ(Fmt("%s=%d", "a", 5), "a=5");
  const std::string big(3000, 'x');
  // The 3002-character result must come back whole, not cut at any fixed size.
  EXPECT_EQ(Fmt("<%s>", big.c_str()), "<" + big + ">");
}

TEST(TextHelpersTest, EndpointIsHostColonPort) {
  const struct {
    const char* text;
    TEndpoint value;
  } ok[] = {{"127.0.0.1:12001", {"127.0.0.1", 12001}},
            {" myhost : 9000 ", {"myhost", 9000}},
            {"h:0", {"h", 0}},
            {"h:65535", {"h", 65535}},
            {":80", {"", 80}}};
  for (const auto& c : ok) {
    EXPECT_EQ(StrToEndpoint(c.text), c.value) << c.text;
    TEndpoint ep;
    EXPECT_TRUE(TryStrToEndpoint(c.text, ep)) << c.text;
  }
  for (const char* bad :
       {"", "host", "host:", "host:90x", "host:-1", "host:+80", "host:65536", "host:1 2"}) {
    // The output is preset so the test can check that a failed parse leaves it as it was; host:+80
    // fails even though StrToInt takes a plus sign.
    TEndpoint ep{"keep", 1};
    EXPECT_FALSE(TryStrToEndpoint(bad, ep)) << bad;
    EXPECT_EQ(ep, (TEndpoint{"keep", 1})) << bad;
    EXPECT_THROW(StrToEndpoint(bad), EConvertError) << bad;
  }
}

}  // namespace
}  // namespace tolvex
