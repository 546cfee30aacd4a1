#include "crypto/password_protection.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/core/exception.h"
#include "platform/core/shared_library.h"

namespace tolvex {
namespace {

const char kHex[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The libgcrypt functions DES needs (platform/core/shared_library.h: linked in on Windows,
// elsewhere loaded with the first DES operation; loading libgcrypt and libgpg-error cost every
// program's start about a millisecond here, and most programs need DES only once they are
// connected, if at all).
struct TGcrypt {
  decltype(&gcry_check_version) CheckVersion;
  decltype(&gcry_control) Control;
  decltype(&gcry_cipher_open) CipherOpen;
  decltype(&gcry_cipher_ctl) CipherCtl;
  decltype(&gcry_cipher_setkey) CipherSetKey;
  decltype(&gcry_cipher_encrypt) CipherEncrypt;
  decltype(&gcry_cipher_decrypt) CipherDecrypt;
  decltype(&gcry_cipher_close) CipherClose;
};

TGcrypt LoadGcrypt() {
  // The shared object of libgcrypt's stable interface (the same since 1.6).
  const TSharedLibrary lib("libgcrypt.so.20", "DES");
  TGcrypt g{};
  lib.Find("gcry_check_version", g.CheckVersion, TOLVEX_LINKED(gcry_check_version));
  lib.Find("gcry_control", g.Control, TOLVEX_LINKED(gcry_control));
  lib.Find("gcry_cipher_open", g.CipherOpen, TOLVEX_LINKED(gcry_cipher_open));
  lib.Find("gcry_cipher_ctl", g.CipherCtl, TOLVEX_LINKED(gcry_cipher_ctl));
  lib.Find("gcry_cipher_setkey", g.CipherSetKey, TOLVEX_LINKED(gcry_cipher_setkey));
  lib.Find("gcry_cipher_encrypt", g.CipherEncrypt, TOLVEX_LINKED(gcry_cipher_encrypt));
  lib.Find("gcry_cipher_decrypt", g.CipherDecrypt, TOLVEX_LINKED(gcry_cipher_decrypt));
  lib.Find("gcry_cipher_close", g.CipherClose, TOLVEX_LINKED(gcry_cipher_close));
  return g;
}

// Loaded and initialised once per process: libgcrypt must be told that it is initialised, and
// not be older than the header this was built with. The password is no long-lived secret of this
// process, so no secure memory is set up for it. A failure raises, here and on every later call.
const TGcrypt& Gcrypt() {
  static const TGcrypt g = [] {
    const TGcrypt loaded = LoadGcrypt();
    if (!loaded.Control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      if (loaded.CheckVersion(GCRYPT_VERSION) == nullptr)
        throw Exception(std::string("libgcrypt is older than ") + GCRYPT_VERSION);
      loaded.Control(GCRYCTL_DISABLE_SECMEM, 0);
      loaded.Control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return loaded;
  }();
  return g;
}

// One DES cipher in electronic-codebook mode under the key block of a key text: one block in,
// one block out, no chaining. The round keys are worked out afresh for every handle.
class TDesCipher {
 public:
  explicit TDesCipher(std::string_view key) : fG(Gcrypt()) {
    unsigned char block[8];
    DesKeyBlock(key, block);
    if (fG.CipherOpen(&fHandle, GCRY_CIPHER_DES, GCRY_CIPHER_MODE_ECB, 0) != 0)
      throw Exception("libgcrypt offers no DES cipher");
    // Parity is not part of the format, and weak keys (an empty key text gives one) must still
    // encrypt: allowed, libgcrypt uses such a key and still answers GPG_ERR_WEAK_KEY.
    fG.CipherCtl(fHandle, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
    const gcry_error_t set = fG.CipherSetKey(fHandle, block, sizeof block);
    if (set != 0 && gcry_err_code(set) != GPG_ERR_WEAK_KEY) {
      fG.CipherClose(fHandle);
      throw Exception("libgcrypt refused a DES key");
    }
  }
  TDesCipher(const TDesCipher&) = delete;
  TDesCipher& operator=(const TDesCipher&) = delete;
  ~TDesCipher() {
    if (fHandle != nullptr) fG.CipherClose(fHandle);
  }

  // One 8-byte block; ECB on a whole block has no failure case.
  void Encrypt(unsigned char out[8], const unsigned char in[8]) {
    fG.CipherEncrypt(fHandle, out, 8, in, 8);
  }
  void Decrypt(unsigned char out[8], const unsigned char in[8]) {
    fG.CipherDecrypt(fHandle, out, 8, in, 8);
  }

 private:
  const TGcrypt& fG;
  gcry_cipher_hd_t fHandle = nullptr;
};

}  // namespace

void DesKeyBlock(std::string_view key, unsigned char block[8]) {
  std::memset(block, 0, 8);
  for (size_t i = 1; i <= key.size(); ++i)
    block[i % 8] =
        static_cast<unsigned char>(block[i % 8] + static_cast<unsigned char>(key[i - 1]));
}

size_t DesEncryptedLength(size_t plainBytes) {
  return 16 * (plainBytes == 0 ? 1 : (plainBytes + 7) / 8);
}

std::string DesEncryptStr(std::string_view data, std::string_view key) {
  TDesCipher des(key);
  const size_t blocks = DesEncryptedLength(data.size()) / 16;
  std::string out;
  out.reserve(blocks * 16);
  for (size_t b = 0; b < blocks; ++b) {
    unsigned char plain[8] = {};
    const size_t n = std::min<size_t>(8, data.size() - std::min(data.size(), b * 8));
    std::memcpy(plain, data.data() + b * 8, n);
    unsigned char cipher[8];
    des.Encrypt(cipher, plain);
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
  TDesCipher des(key);
  std::string plain;
  plain.reserve((bytes.size() + 7) / 8 * 8);
  for (size_t off = 0; off < bytes.size(); off += 8) {
    unsigned char cipher[8] = {};  // a short last block counts as zero-padded
    std::memcpy(cipher, bytes.data() + off, std::min<size_t>(8, bytes.size() - off));
    unsigned char block[8];
    des.Decrypt(block, cipher);
    plain.append(reinterpret_cast<const char*>(block), 8);
  }
  const size_t zero = plain.find('\0');
  if (zero != std::string::npos) plain.resize(zero);
  return plain;
}

}  // namespace tolvex
