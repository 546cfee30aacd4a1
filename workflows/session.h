// The client's session: the process-wide values (ClientVersion, AppPath, LoginUserName,
// LoginPassword, LoginUserID) and the remembered login in the settings store are read and written
// here and nowhere else in the front ends. Both the window and tolvexctl log in through
// TMainWorkflows::btnLoginClick, which calls SessionLogin.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/text/ansi_string.h"

namespace tolvex {

class TClientDB;
enum class TServerConnect;

// The executable's fixed file-version information (all zero when it has none).
struct TVersionRecord {
  int Major = 0;
  int Minor = 0;
  int Release = 0;
  int Build = 0;
};

// "%d.%d%d" of major, minor and release read as a number with the system's decimal separator;
// 1.0 when that text does not convert (a comma separator).
double ClientVersionFromRecord(const TVersionRecord& version, char decimalSeparator = '.');

// Start-up: ClientVersion, LoginUserName and LoginPassword from the remembered "Username" and
// "Password", AppPath (appFolder with a trailing '/'), and the folder AppPath + "WebDir".
void InitProcessValues(const TVersionRecord& version, const std::string& appFolder);

// AppPath: the program's folder, ending in '/'. Empty before InitProcessValues.
const std::string& SessionAppPath();
// The logged-in user name (UTF-8) and customer number (0 before an accepted login).
std::string SessionUserName();
int64_t SessionUserID();

// The remembered login as the window restores it: the user name, the password decrypted when
// either box was remembered ticked (empty otherwise, or when it does not decrypt), and the boxes.
struct TRememberedLogin {
  std::string User;
  std::string Password;
  bool RememberPassword = false;
  bool AutoLogin = false;
};
TRememberedLogin ReadRememberedLogin();

enum class TSessionLoginResult {
  slAccepted,      // LoginUserID set, login remembered, gate option on
  slNoConnection,  // "服务器没有响应连接, 请稍候再试! " shown
  slNoAnswer,      // "服务器没有响应登陆, 请稍候再试! " shown
  slRefused,       // the server's text shown; channel inactive
  slOther,         // another answer code, or the record could not be built: nothing shown
};

// With the setting Server/Failover (further "host:port" texts, separated by commas), gives the
// channel the server list endpoint, then those servers: a connection that cannot be made moves on
// to the next one. Without it the channel's list is left as it is. SessionLogin calls it.
void UseFailoverServers(TClientDB& db, const std::string& endpoint);

// Starts the connection that SessionLogin makes (with the failover list) without waiting for it,
// so that a front end can go on with its own start-up meanwhile; SessionLogin then takes the
// result and waits for that connection instead of starting one.
TServerConnect StartSessionConnection(TClientDB& db, const std::string& endpoint);

// Steps 3 and 5 to 8 of the login: sets LoginUserName and LoginPassword from the trimmed user and
// password (UTF-8, already checked non-empty), connects to endpoint, sends the login record and
// interprets the answer. On acceptance remembers the login ("Password" only when either box is
// ticked, removed otherwise) and switches the gate option on. error receives the text to show
// (the fixed texts above or the server's own). started: what StartSessionConnection gave, when it
// was called for this login.
TSessionLoginResult SessionLogin(TClientDB& db, const std::string& endpoint,
                                 const std::string& user, const std::string& password,
                                 bool rememberPassword, bool autoLogin, std::string& error,
                                 std::optional<TServerConnect> started = std::nullopt);

}  // namespace tolvex
