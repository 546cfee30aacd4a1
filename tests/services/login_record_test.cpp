/*
 * Checks the fixed 540-byte login request and the login reply, built and parsed by the login
 * record functions. Texts sit in zero-terminated fixed fields, so BuildLoginRequest throws
 * ELoginRecordError when a text leaves no room for its terminator. The parsers never read past the
 * given length or a field's end. Sample gives one request whose values are then looked for at
 * known offsets.
 */
#include "services/login_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "wire/wire_protocol.h"

namespace tolvex {
namespace {

TLoginRequest Sample() {
  TLoginRequest r;
  r.DataID = 77;
  r.UserName = AnsiString("demo");
  r.Password = AnsiString("0123456789ABCDEF");
  r.ClientVersion = 2.5;
  r.ClientID = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  return r;
}

TEST(LoginRecord, LayoutOfTheRequest) {
  auto rec = BuildLoginRequest(Sample());
  // Offsets: the user name starts at 73 (105 bytes), the password at 178 (200 bytes), the version
  // double at 378, then a 50-byte zero gap, the program name at 436, a zero int at 486, and the
  // client ID from 490 up to the last byte.
  ASSERT_EQ(rec.size(), 540u);
  EXPECT_EQ(rec[0], 200);
  EXPECT_EQ(GetWord(&rec[1]), 8);
  EXPECT_EQ(GetInt32(&rec[3]), 77);
  for (int i = 7; i < 73; ++i) ASSERT_EQ(rec[i], 0) << i;
  EXPECT_STREQ(reinterpret_cast<const char*>(&rec[73]), "demo");
  EXPECT_STREQ(reinterpret_cast<const char*>(&rec[178]), "0123456789ABCDEF");
  double v;
  std::memcpy(&v, &rec[378], 8);  // little-endian IEEE double on this machine
  EXPECT_EQ(v, 2.5);
  for (int i = 386; i < 436; ++i) ASSERT_EQ(rec[i], 0) << i;
  EXPECT_STREQ(reinterpret_cast<const char*>(&rec[436]), "Tolvex_Client");
  EXPECT_EQ(GetInt32(&rec[486]), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(&rec[490]), "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
  EXPECT_EQ(rec[539], 0);
  auto back = ParseLoginRequest(rec.data(), rec.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->UserName, AnsiString("demo"));
  EXPECT_EQ(back->Password, AnsiString("0123456789ABCDEF"));
  EXPECT_EQ(back->ClientVersion, 2.5);
  EXPECT_EQ(back->DataID, 77);
}

TEST(LoginRecord, LongestTextsFitAndLongerAreRefused) {
  TLoginRequest r = Sample();
  // 104 and 199 are the field sizes 105 and 200, less one byte each for the terminator.
  r.UserName = AnsiString(std::string(104, 'u'));
  r.Password = AnsiString(std::string(199, 'F'));
  auto rec = BuildLoginRequest(r);
  EXPECT_EQ(rec.size(), 540u);
  EXPECT_EQ(rec[73 + 104], 0);
  EXPECT_EQ(rec[178 + 199], 0);
  EXPECT_EQ(ParseLoginRequest(rec.data(), rec.size())->Password.size(), 199u);
  r.UserName = AnsiString(std::string(105, 'u'));
  EXPECT_THROW(BuildLoginRequest(r), ELoginRecordError);
  r = Sample();
  r.Password = AnsiString(std::string(200, 'F'));
  EXPECT_THROW(BuildLoginRequest(r), ELoginRecordError);
  // A record one byte short of 540 is not parsed at all.
  EXPECT_FALSE(ParseLoginRequest(rec.data(), 539));
  // A foreign record that fills a field to its last byte: the terminator byte is not text.
  std::fill(rec.begin() + 73, rec.begin() + 178, uint8_t('x'));
  EXPECT_EQ(ParseLoginRequest(rec.data(), rec.size())->UserName.size(), 104u);
}

TEST(LoginRecord, Replies) {
  auto ok = BuildLoginReply(77, {true, AnsiString("10001"), AnsiString()});
  // The reply carries the request's DataID negated, so 77 becomes -77.
  EXPECT_EQ(GetInt32(&ok[3]), -77);
  TLoginReply r = ParseLoginReply(ok.data(), ok.size());
  EXPECT_TRUE(r.Accepted);
  EXPECT_EQ(LoginCustomerID(r), 10001);
  // Accepted with an empty or non-numeric number: customer 0.
  for (const char* number : {"", "12a", " "}) {
    auto rec = BuildLoginReply(1, {true, AnsiString(number), AnsiString()});
    TLoginReply p = ParseLoginReply(rec.data(), rec.size());
    EXPECT_TRUE(p.Accepted);
    EXPECT_EQ(LoginCustomerID(p), 0) << number;
  }
  // Fields filled to the last byte without terminator are taken whole.
  auto full = BuildLoginReply(1, {false, AnsiString(), AnsiString(std::string(90, 'e'))});
  // The error field holds 80 bytes, so 90 characters come back as 80; the customer number field
  // holds 20.
  EXPECT_EQ(ParseLoginReply(full.data(), full.size()).ErrorText.size(), 80u);
  auto number = BuildLoginReply(1, {true, AnsiString(std::string(20, '9')), AnsiString()});
  EXPECT_EQ(ParseLoginReply(number.data(), number.size()).CustomerNumber.size(), 20u);
  // A short reply reads as refused with what text there is; never beyond its end.
  EXPECT_FALSE(ParseLoginReply(ok.data(), 73).Accepted);
  auto refused = BuildLoginReply(1, {false, AnsiString(), AnsiString("密码错误")});
  // Cutting the reply at byte 96 leaves only two bytes of the error text to read.
  TLoginReply p = ParseLoginReply(refused.data(), 96);
  EXPECT_FALSE(p.Accepted);
  EXPECT_EQ(p.ErrorText.size(), 2u);
}

}  // namespace
}  // namespace tolvex
