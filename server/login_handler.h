// Login user packages on the stand-in server: the received record is checked against the stored
// salted hash of the customer's password, and the answer carries the customer number or a refusal
// text for the user. Passwords and password texts are never logged.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/database.h"
#include "server/server.h"

namespace tolvex::server {

// Texts the user sees on a refusal (converted to the ANSI code page on the wire).
inline constexpr const char* kLoginRefusedText = "用户名或密码错误";
inline constexpr const char* kLoginDisabledText = "该账户已停用";

// Answers a user package (payload kind 255). Login records get a login answer and, when accepted,
// mark the session as logged in; other user packages are ignored (no answer).
std::optional<std::vector<uint8_t>> HandleUserPackage(
    Database& db, const std::string& passwordKey, TServerSession& session,
    const TServerRequest& request, const std::function<void(const std::string&)>& log);

}  // namespace tolvex::server
