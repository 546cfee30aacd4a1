#include "server/login_handler.h"

#include "crypto/password_protection.h"
#include "platform/text/ansi_string.h"
#include "server/password_hash.h"
#include "services/login_record.h"
#include "support/memory_stream.h"
#include "wire/wire_protocol.h"

namespace tolvex::server {
namespace {

struct StoredCustomer {
  int64_t id = 0;
  std::string hash;
  bool available = false;
};

std::optional<StoredCustomer> FindCustomer(Database& db, const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(db.Lock());
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(
          db.Handle(),
          "SELECT Customer_ID, customer_pw, ifnull(Available, 0) FROM Norvane.Customer_Index "
          "WHERE Customer_Name = ?1",
          -1, &st, nullptr) != SQLITE_OK)
    throw EDatabaseError(sqlite3_errmsg(db.Handle()));
  sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  std::optional<StoredCustomer> found;
  if (sqlite3_step(st) == SQLITE_ROW) {
    StoredCustomer c;
    c.id = sqlite3_column_int64(st, 0);
    if (auto* h = sqlite3_column_text(st, 1)) c.hash = reinterpret_cast<const char*>(h);
    c.available = sqlite3_column_int(st, 2) != 0;
    found = c;
  }
  sqlite3_finalize(st);
  return found;
}

// What an unknown user's password is checked against, so that the answer costs the same time.
const std::string& DummyHash() {
  static const std::string hash = HashPassword("not a password of anyone");
  return hash;
}

}  // namespace

std::optional<std::vector<uint8_t>> HandleUserPackage(
    Database& db, const std::string& passwordKey, TServerSession& session,
    const TServerRequest& request, const std::function<void(const std::string&)>& log,
    TLoginThrottle* throttle) {
  if (request.Body.size() < static_cast<size_t>(UserPackHeadSize) ||
      request.Body.size() > static_cast<size_t>(kMaxLoginPackageSize))
    return std::nullopt;
  ThMemoryStream pkg;
  pkg.Write(request.Body.data(), static_cast<int32_t>(request.Body.size()));
  if (UserPackZipSize(pkg.Memory()) != 0 && !RestoreUserPackage(pkg, kMaxLoginPackageSize))
    return std::nullopt;
  std::optional<TLoginRequest> login =
      ParseLoginRequest(pkg.Memory(), static_cast<size_t>(pkg.Size()));
  if (!login) return std::nullopt;

  // Whatever comes of it, the connection's previous customer and its kept results are gone.
  session.ResetLogin();
  const std::string name = AnsiToUtf8(login->UserName);
  const auto now = TLoginThrottle::Clock::now();
  if (throttle) {
    const auto at = throttle->Admit(name, session.PeerAddress(), now);
    if (at > now) {
      session.DeferUntil(at);
      return std::nullopt;
    }
  }
  const std::string password = DesDecryptStr(login->Password.bytes(), passwordKey);
  TLoginReply reply;
  std::optional<StoredCustomer> customer = FindCustomer(db, name);
  // The hash is computed for every attempt: an unknown name or an empty password takes the time
  // a known name takes.
  const bool matches = VerifyPassword(password, customer ? customer->hash : DummyHash());
  if (!customer || password.empty() || !matches) {
    reply.ErrorText = Utf8ToAnsi(kLoginRefusedText);
    log("connection " + std::to_string(session.Number()) + " from " + session.PeerAddress() +
        ": login of \"" + name + "\" refused");
  } else if (!customer->available) {
    reply.ErrorText = Utf8ToAnsi(kLoginDisabledText);
    log("connection " + std::to_string(session.Number()) + ": login of \"" + name +
        "\" refused (disabled)");
  } else {
    reply.Accepted = true;
    reply.CustomerNumber = AnsiString(std::to_string(customer->id));
    session.SetCustomerID(customer->id);
    log("connection " + std::to_string(session.Number()) + ": login of \"" + name +
        "\" accepted (customer " + std::to_string(customer->id) + ")");
  }
  if (throttle)
    throttle->Record(name, session.PeerAddress(), reply.Accepted, TLoginThrottle::Clock::now());
  return BuildLoginReply(login->DataID, reply);
}

}  // namespace tolvex::server
