// Login user packages on the stand-in server: the received record is checked against the stored
// salted hash of the customer's password, and the answer carries the customer number or a refusal
// text for the user. Passwords and password texts are never logged.
//
// A login, accepted or not, first forgets the connection's previous customer and everything kept
// for it. An unknown user name costs the same hash as a known one (a dummy hash of the same
// iterations) and gets the same answer as a wrong password, so names cannot be told apart. With a
// throttle, a guess that comes too soon is answered later (TServerSession::DeferUntil): no thread
// waits for it. Every refused attempt is logged once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/database.h"
#include "server/login_throttle.h"
#include "server/server.h"
#include "server/storage.h"

namespace tolvex::server {

// Texts the user sees on a refusal (converted to the ANSI code page on the wire).
inline constexpr const char* kLoginRefusedText = "用户名或密码错误";
inline constexpr const char* kLoginDisabledText = "该账户已停用";

// The largest login package accepted, after inflating.
inline constexpr int32_t kMaxLoginPackageSize = 8 * 1024;

// Answers a user package (payload kind 255). Login records get a login answer and, when accepted,
// mark the session as logged in; other user packages are ignored (no answer). throttle may be
// null (no slowing down). The account is read through storage (a read connection; the login role
// in PostgreSQL).
std::optional<std::vector<uint8_t>> HandleUserPackage(
    TStorage& storage, const std::string& passwordKey, TServerSession& session,
    const TServerRequest& request, const std::function<void(const std::string&)>& log,
    TLoginThrottle* throttle = nullptr);
// The same over one SQLite connection (the writer), for a server without a storage of its own.
std::optional<std::vector<uint8_t>> HandleUserPackage(
    Database& db, const std::string& passwordKey, TServerSession& session,
    const TServerRequest& request, const std::function<void(const std::string&)>& log,
    TLoginThrottle* throttle = nullptr);

}  // namespace tolvex::server
