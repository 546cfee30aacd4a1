// Salted password hashes of the stand-in server (PBKDF2-HMAC-SHA256). Stored as
// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>"; no password is ever stored in clear.
#pragma once

#include <string>
#include <string_view>

namespace tolvex::server {

inline constexpr int kPasswordHashIterations = 120000;

// password holds the plain bytes (the ANSI code page bytes the client encrypts).
std::string HashPassword(std::string_view password, int iterations = kPasswordHashIterations);
// False for a wrong password and for a stored text that is not of our format.
bool VerifyPassword(std::string_view password, std::string_view stored);

}  // namespace tolvex::server
