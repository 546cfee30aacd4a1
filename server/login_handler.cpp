#include "server/login_handler.h"

#include "crypto/password_protection.h"
#include "platform/text/ansi_string.h"
#include "server/password_hash.h"
#include "services/login_record.h"
#include "support/memory_stream.h"
#include "wire/wire_protocol.h"

namespace tolvex::server {
namespace {

// What an unknown user's password is checked against, so that the answer costs the same time.
const std::string& DummyHash() {
  static const std::string hash = HashPassword("not a password of anyone");
  return hash;
}

}  // namespace

namespace {

std::optional<std::vector<uint8_t>> Answer(
    const std::function<std::optional<TStoredLogin>(const std::string&)>& find,
    const std::string& passwordKey, TServerSession& session, const TServerRequest& request,
    const std::function<void(const std::string&)>& log, TLoginThrottle* throttle) {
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
  std::optional<TStoredLogin> customer = find(name);
  // The hash is computed for every attempt: an unknown name or an empty password takes the time
  // a known name takes.
  const bool matches = VerifyPassword(password, customer ? customer->Hash : DummyHash());
  if (!customer || password.empty() || !matches) {
    reply.ErrorText = Utf8ToAnsi(kLoginRefusedText);
    log("connection " + std::to_string(session.Number()) + " from " + session.PeerAddress() +
        ": login of \"" + name + "\" refused");
  } else if (!customer->Available) {
    reply.ErrorText = Utf8ToAnsi(kLoginDisabledText);
    log("connection " + std::to_string(session.Number()) + ": login of \"" + name +
        "\" refused (disabled)");
  } else {
    reply.Accepted = true;
    reply.CustomerNumber = AnsiString(std::to_string(customer->Id));
    session.SetCustomerID(customer->Id);
    log("connection " + std::to_string(session.Number()) + ": login of \"" + name +
        "\" accepted (customer " + std::to_string(customer->Id) + ")");
  }
  if (throttle)
    throttle->Record(name, session.PeerAddress(), reply.Accepted, TLoginThrottle::Clock::now());
  return BuildLoginReply(login->DataID, reply);
}

}  // namespace

std::optional<std::vector<uint8_t>> HandleUserPackage(
    TStorage& storage, const std::string& passwordKey, TServerSession& session,
    const TServerRequest& request, const std::function<void(const std::string&)>& log,
    TLoginThrottle* throttle) {
  return Answer([&](const std::string& name) { return storage.FindLogin(name); }, passwordKey,
                session, request, log, throttle);
}

std::optional<std::vector<uint8_t>> HandleUserPackage(
    Database& db, const std::string& passwordKey, TServerSession& session,
    const TServerRequest& request, const std::function<void(const std::string&)>& log,
    TLoginThrottle* throttle) {
  return Answer([&](const std::string& name) { return FindStoredLogin(db, name); }, passwordKey,
                session, request, log, throttle);
}

}  // namespace tolvex::server
