#include "crypto/password_protection.h"

#include <nettle/des.h>

#include <algorithm>
#include <cstring>

namespace tolvex {
namespace {

const char kHex[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void SetKey(des_ctx& ctx, std::string_view key) {
  unsigned char block[8];
  DesKeyBlock(key, block);
  // Parity is not part of the format and weak keys still encrypt: the return value is ignored.
  des_set_key(&ctx, block);
}

}  // namespace

void DesKeyBlock(std::string_view key, unsigned char block[8]) {
  std::memset(block, 0, 8);
  for (size_t i = 1; i <= key.size(); ++i)
    block[i % 8] =
        static_cast<unsigned char>(block[i % 8] + static_cast<unsigned char>(key[i - 1]));
}

std::string DesEncryptStr(std::string_view data, std::string_view key) {
  des_ctx ctx;
  SetKey(ctx, key);
  const size_t blocks = data.empty() ? 1 : (data.size() + 7) / 8;
  std::string out;
  out.reserve(blocks * 16);
  for (size_t b = 0; b < blocks; ++b) {
    unsigned char plain[8] = {};
    const size_t n = std::min<size_t>(8, data.size() - std::min(data.size(), b * 8));
    std::memcpy(plain, data.data() + b * 8, n);
    unsigned char cipher[8];
    des_encrypt(&ctx, 8, cipher, plain);
    for (unsigned char c : cipher) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string DesDecryptStr(std::string_view data, std::string_view key) {
  if (data.empty()) return {};
  std::string bytes;
  bytes.reserve(data.size() / 2 + 1);
  for (size_t i = 0; i < data.size(); i += 2) {
    const int hi = HexValue(data[i]);
    if (hi < 0) return {};
    if (i + 1 == data.size()) {  // an odd last digit is a one-digit number
      bytes += static_cast<char>(hi);
      break;
    }
    const int lo = HexValue(data[i + 1]);
    if (lo < 0) return {};
    bytes += static_cast<char>(hi * 16 + lo);
  }
  des_ctx ctx;
  SetKey(ctx, key);
  std::string plain;
  plain.reserve((bytes.size() + 7) / 8 * 8);
  for (size_t off = 0; off < bytes.size(); off += 8) {
    unsigned char cipher[8] = {};  // a short last block counts as zero-padded
    std::memcpy(cipher, bytes.data() + off, std::min<size_t>(8, bytes.size() - off));
    unsigned char block[8];
    des_decrypt(&ctx, 8, block, cipher);
    plain.append(reinterpret_cast<const char*>(block), 8);
  }
  const size_t zero = plain.find('\0');
  if (zero != std::string::npos) plain.resize(zero);
  return plain;
}

}  // namespace tolvex
