#include "crypto/password_protection.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvex {
namespace {

const std::string kKey = "KestrelMinor";

std::string Hex(const unsigned char* b, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += {digits[b[i] >> 4], digits[b[i] & 15]};
  return s;
}

TEST(Des, KeyBlockDerivation) {
  unsigned char k[8];
  DesKeyBlock("", k);
  EXPECT_EQ(Hex(k, 8), "0000000000000000");
  // Byte i (1-based) lands in K[i mod 8]: the eighth in K[0], the ninth adds to K[1].
  DesKeyBlock("\x01\x02\x03\x04\x05\x06\x07\x08\x10", k);
  EXPECT_EQ(Hex(k, 8), "0811020304050607");
  DesKeyBlock(kKey, k);
  const unsigned char* key = reinterpret_cast<const unsigned char*>(kKey.data());
  EXPECT_EQ(k[1], static_cast<unsigned char>(key[0] + key[8]));
  EXPECT_EQ(k[5], key[4]);
  EXPECT_EQ(k[0], key[7]);
}

TEST(Des, KnownAnswerThroughTheKeyDerivation) {
  // The classic DES example: key 133457799BBCDFF1, plain 0123456789ABCDEF -> 85E813540F0AB405.
  // A key text whose bytes rotate into that key block.
  const std::string key("\x34\x57\x79\x9B\xBC\xDF\xF1\x13", 8);
  unsigned char k[8];
  DesKeyBlock(key, k);
  ASSERT_EQ(Hex(k, 8), "133457799BBCDFF1");
  const std::string plain("\x01\x23\x45\x67\x89\xAB\xCD\xEF", 8);
  EXPECT_EQ(DesEncryptStr(plain, key), "85E813540F0AB405");
  EXPECT_EQ(DesDecryptStr("85E813540F0AB405", key), plain);
}

// An empty key text gives the all-zero key block, one of DES's weak keys: it must still encrypt
// as DES does (the classic vector for key and plain text all zero), and decrypt again.
TEST(Des, AWeakKeyStillEncrypts) {
  EXPECT_EQ(DesEncryptStr("", ""), "8CA64DE9C1B123A7");
  EXPECT_EQ(DesEncryptStr("pass", ""), DesEncryptStr("pass", std::string("\0\x01", 2)));
  EXPECT_EQ(DesDecryptStr(DesEncryptStr("pass", ""), ""), "pass");
}

TEST(Des, LengthsAndPadding) {
  // The length a login checks before it encrypts is the length the encryption gives.
  for (size_t n = 0; n <= 25; ++n)
    EXPECT_EQ(DesEncryptedLength(n), DesEncryptStr(std::string(n, 'x'), kKey).size()) << n;
  const std::string empty = DesEncryptStr("", kKey);
  EXPECT_EQ(empty.size(), 16u);
  EXPECT_EQ(DesDecryptStr(empty, kKey), "");
  EXPECT_EQ(DesEncryptStr("12345678", kKey).size(), 16u);
  const std::string nine = DesEncryptStr("123456789", kKey);
  ASSERT_EQ(nine.size(), 32u);
  // The second block is the ninth byte followed by seven zero bytes.
  EXPECT_EQ(nine.substr(16), DesEncryptStr(std::string("9\0\0\0\0\0\0\0", 8), kKey));
  EXPECT_EQ(nine.substr(0, 16), DesEncryptStr("12345678", kKey));
  EXPECT_EQ(DesDecryptStr(nine, kKey), "123456789");
  EXPECT_EQ(DesEncryptStr("abc", kKey).find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(Des, DecryptRules) {
  const std::string plain = "\xC3\xDC\xC2\xEB pass";  // ANSI bytes
  const std::string cipher = DesEncryptStr(plain, kKey);
  std::string lower = cipher;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(DesDecryptStr(lower, kKey), plain);
  for (std::string bad :
       {cipher.substr(0, 14) + "G0", cipher.substr(0, 14) + " 0", std::string("zz")})
    EXPECT_EQ(DesDecryptStr(bad, kKey), "") << bad;
  EXPECT_EQ(DesDecryptStr("", kKey), "");
  // A zero byte in the plain text cuts the result there.
  EXPECT_EQ(DesDecryptStr(DesEncryptStr(std::string("ab\0cd", 5), kKey), kKey), "ab");
  // Wrong key: garbage or empty, never the plain text.
  EXPECT_NE(DesDecryptStr(cipher, "OtherKey"), plain);
}

TEST(Des, PartialTrailingBlockIsZeroPaddedAndStaysInBounds) {
  const std::string cipher = DesEncryptStr("password", kKey);
  // 11 decoded bytes (odd digit count included): must not read past them, result is defined.
  const std::string odd = cipher + "ABC";
  std::string once = DesDecryptStr(odd, kKey);
  EXPECT_EQ(once.substr(0, 8), "password");
  EXPECT_EQ(DesDecryptStr(odd, kKey), once);
}

TEST(Des, KeysWithTheSameBlockEncryptAlike) {
  // Moving an amount between positions 1 and 9 keeps K[1] the same.
  std::string a = kKey, b = kKey;
  b[0] = static_cast<char>(b[0] + 3);
  b[8] = static_cast<char>(b[8] - 3);
  EXPECT_EQ(DesEncryptStr("secret", a), DesEncryptStr("secret", b));
}

}  // namespace
}  // namespace tolvex
