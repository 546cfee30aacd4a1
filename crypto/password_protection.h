// DES protection of the remembered and transmitted password as upper-case hexadecimal text.
// The same texts are what the server receives in the login record and what the settings store
// keeps, so the key derivation, mode, padding and encoding below are fixed.
#pragma once

#include <string>
#include <string_view>

namespace tolvex {

// The key text comes from the setting Security/PasswordKey (see platform/settings).

// Encrypts the bytes of data (ANSI code page) with DES in ECB mode under the key block derived from
// key, zero-padding the last block; returns 16 upper-case hex digits per block, at least one block.
std::string DesEncryptStr(std::string_view data, std::string_view key);

// The length of DesEncryptStr's text for plain bytes of that length (16 per block, at least one).
size_t DesEncryptedLength(size_t plainBytes);

// Reverses DesEncryptStr: hex digits of either case, the plain bytes cut before their first zero
// byte. Never raises: a pair that is not hexadecimal gives the empty string. A trailing partial
// block (never produced by encryption) is taken as zero-padded.
std::string DesDecryptStr(std::string_view data, std::string_view key);

// The 8-byte DES key block of a key text: byte i (1-based) is added to K[i mod 8].
void DesKeyBlock(std::string_view key, unsigned char block[8]);

}  // namespace tolvex
