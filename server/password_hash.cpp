#include "server/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace tolvex::server {
namespace {

constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;

std::string ToHex(const unsigned char* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}

bool FromHex(std::string_view s, std::vector<unsigned char>& out) {
  if (s.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    auto v = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = v(s[i]), lo = v(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

bool Derive(std::string_view password, const unsigned char* salt, size_t saltLen, int iterations,
            unsigned char* out, size_t outLen) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                           static_cast<int>(saltLen), iterations, EVP_sha256(),
                           static_cast<int>(outLen), out) == 1;
}

}  // namespace

std::string HashPassword(std::string_view password, int iterations) {
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, kSaltBytes) != 1) throw std::runtime_error("no random bytes for a salt");
  unsigned char hash[kHashBytes];
  if (!Derive(password, salt, kSaltBytes, iterations, hash, kHashBytes))
    throw std::runtime_error("password hashing failed");
  return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + ToHex(salt, kSaltBytes) + "$" +
         ToHex(hash, kHashBytes);
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  constexpr std::string_view prefix = "pbkdf2-sha256$";
  if (stored.substr(0, prefix.size()) != prefix) return false;
  stored.remove_prefix(prefix.size());
  const size_t a = stored.find('$');
  if (a == std::string_view::npos) return false;
  const size_t b = stored.find('$', a + 1);
  if (b == std::string_view::npos) return false;
  int iterations = 0;
  for (char c : stored.substr(0, a)) {
    if (c < '0' || c > '9' || iterations > 10000000) return false;
    iterations = iterations * 10 + (c - '0');
  }
  std::vector<unsigned char> salt, expected;
  if (iterations <= 0 || !FromHex(stored.substr(a + 1, b - a - 1), salt) ||
      !FromHex(stored.substr(b + 1), expected) || expected.size() != kHashBytes)
    return false;
  unsigned char hash[kHashBytes];
  if (!Derive(password, salt.data(), salt.size(), iterations, hash, kHashBytes)) return false;
  return CRYPTO_memcmp(hash, expected.data(), kHashBytes) == 0;
}

}  // namespace tolvex::server
