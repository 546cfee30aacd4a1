#include "workflows/session.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "crypto/password_protection.h"
#include "data/client_db.h"
#include "data/client_values.h"
#include "platform/core/file_system.h"
#include "platform/settings/settings.h"
#include "platform/text/text_helpers.h"

namespace tolvex {
namespace {

constexpr const char* kNoConnection = "服务器没有响应连接, 请稍候再试! ";
constexpr const char* kNoLoginAnswer = "服务器没有响应登陆, 请稍候再试! ";

std::string gAppPath;

const char* BoolText(bool value) {
  return value ? "True" : "False";
}
bool TextBool(const std::string& text) {
  return text == "True" || text == "true" || text == "1";
}

}  // namespace

double ClientVersionFromRecord(const TVersionRecord& version, char decimalSeparator) {
  char text[64];
  std::snprintf(text, sizeof text, "%d.%d%d", version.Major, version.Minor, version.Release);
  // The text is built with "." and read with the system's separator, as the design does: where
  // that separator is not "." the conversion fails and the version counts as 1.0.
  if (decimalSeparator != '.') return 1.0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  return end != nullptr && *end == '\0' ? value : 1.0;
}

void InitProcessValues(const TVersionRecord& version, const std::string& appFolder) {
  ClientVersion = ClientVersionFromRecord(version);
  LoginUserName = Utf8ToAnsi(ReadSetting(settings_keys::kUsername));
  LoginPassword = AnsiString(ReadSetting(settings_keys::kPassword));
  gAppPath = appFolder;
  if (gAppPath.empty() || gAppPath.back() != '/') gAppPath += '/';
  std::error_code ec;
  std::filesystem::create_directories(PathFromUtf8(gAppPath + "WebDir"),
                                      ec);  // a failure is not reported
}

const std::string& SessionAppPath() {
  return gAppPath;
}
std::string SessionUserName() {
  return AnsiToUtf8(LoginUserName);
}
int64_t SessionUserID() {
  return LoginUserID;
}

TRememberedLogin ReadRememberedLogin() {
  TRememberedLogin r;
  r.User = ReadSetting(settings_keys::kUsername);
  r.RememberPassword = TextBool(ReadSetting(settings_keys::kAutoPW));
  r.AutoLogin = TextBool(ReadSetting(settings_keys::kAutoLogin));
  if (r.RememberPassword || r.AutoLogin) {
    const std::string plain =
        DesDecryptStr(ReadSetting(settings_keys::kPassword), SettingPasswordKey());
    r.Password = AnsiToUtf8(std::string_view(plain));
  }
  return r;
}

void UseFailoverServers(TClientDB& db, const std::string& endpoint) {
  const std::string failover = ReadSetting(settings_keys::kFailover);
  if (failover.empty()) return;  // no list: the channel stays with the one server
  // The server asked for comes first, so that the list comes back round to it.
  ThServerLocatorCollection servers;
  std::stringstream items(endpoint + "," + failover);
  for (std::string item; std::getline(items, item, ',');) {
    TEndpoint ep;
    if (!TryStrToEndpoint(item, ep)) continue;
    ThServerLocator& s = servers.Add();
    s.SetHost(ep.Host);
    s.SetPort(ep.Port);
  }
  if (servers.Count() > 1) db.ROSuperTcpChannel.SetServerList(servers);
}

TServerConnect StartSessionConnection(TClientDB& db, const std::string& endpoint) {
  UseFailoverServers(db, endpoint);
  return StartConnectServer(db, endpoint);
}

TSessionLoginResult SessionLogin(TClientDB& db, const std::string& endpoint,
                                 const std::string& user, const std::string& password,
                                 bool rememberPassword, bool autoLogin, std::string& error,
                                 std::optional<TServerConnect> started) {
  error.clear();
  // Both values are replaced before the server answers; a failed login leaves them in place.
  LoginUserName = Utf8ToAnsi(user);
  // The password is encrypted while the channel's thread connects.
  const TServerConnect connecting = started ? *started : StartSessionConnection(db, endpoint);
  LoginPassword = AnsiString(DesEncryptStr(Utf8ToAnsi(password).bytes(), SettingPasswordKey()));
  if (!FinishConnectServer(db, connecting)) {
    error = kNoConnection;
    return TSessionLoginResult::slNoConnection;
  }
  int result = -1;
  std::string serverText;
  try {
    result = db.SendLoginInfo(LoginUserName, LoginPassword, serverText);
  } catch (const Exception& e) {
    error = e.Message();  // the record could not be built or sent
    return TSessionLoginResult::slOther;
  }
  switch (result) {
    case lrNoAnswer:
      error = kNoLoginAnswer;
      return TSessionLoginResult::slNoAnswer;
    case lrRefused:
      db.ROSuperTcpChannel.SetActive(false);
      error = serverText;
      return TSessionLoginResult::slRefused;
    case lrAccepted:
      break;
    default:
      return TSessionLoginResult::slOther;
  }
  // One write of the store, and none when the remembered login is as it was. The reversible
  // password text is kept only when the user asked for it to be remembered.
  std::optional<std::string> kept;
  if (rememberPassword || autoLogin) kept = LoginPassword.bytes();
  WriteSettings({{settings_keys::kUsername, AnsiToUtf8(LoginUserName)},
                 {settings_keys::kPassword, kept},
                 {settings_keys::kAutoPW, std::string(BoolText(rememberPassword))},
                 {settings_keys::kAutoLogin, std::string(BoolText(autoLogin))}});
  db.SetCMDOptionEvent();
  return TSessionLoginResult::slAccepted;
}

}  // namespace tolvex
