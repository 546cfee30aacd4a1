#include "cli/session_commands.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "channel/process_hooks.h"
#include "crypto/password_protection.h"
#include "data/client_db.h"
#include "data/client_values.h"
#include "platform/rpc/abort.h"
#include "platform/settings/settings.h"
#include "platform/text/text_helpers.h"
#include "support/log.h"
#include "support/process_objects.h"

namespace tolvex {
namespace {

// The texts the window shows for the same outcomes.
constexpr const char* kNoConnection = "服务器没有响应连接, 请稍候再试! ";
constexpr const char* kNoLoginAnswer = "服务器没有响应登陆, 请稍候再试! ";

// The process-wide objects and the data module for the life of one command.
class TCliSession {
 public:
  TCliSession() {
    LogEnabled = false;  // as the client: normal operation writes no logs
    RegisterChannelProcessObjects();
    fObjects.emplace();
    fDb.emplace();
  }
  ~TCliSession() {
    fDb.reset();
    fObjects.reset();
  }
  TClientDB& Db() { return *fDb; }

 private:
  std::optional<TProcessObjects> fObjects;
  std::optional<TClientDB> fDb;
};

struct Credentials {
  std::string user;      // UTF-8
  std::string password;  // UTF-8, plain
};

// User: --user, else the remembered name. Password: $TOLVEX_PASSWORD, else a line of standard input
// with --password-stdin, else the remembered password text decrypted.
std::optional<Credentials> ReadCredentials(Context& c, std::string& problem) {
  Credentials cr;
  cr.user = !c.options.user.empty() ? c.options.user : ReadSetting(settings_keys::kUsername);
  if (const char* env = std::getenv("TOLVEX_PASSWORD"); env && *env) {
    cr.password = env;
  } else if (c.options.passwordStdin) {
    std::getline(c.in, cr.password);
    if (!cr.password.empty() && cr.password.back() == '\r') cr.password.pop_back();
  } else {
    const std::string remembered = ReadSetting(settings_keys::kPassword);
    cr.password = AnsiToUtf8(std::string_view(DesDecryptStr(remembered, SettingPasswordKey())));
  }
  cr.user = TrimText(cr.user);
  cr.password = TrimText(cr.password);
  if (cr.user.empty()) {
    problem = "no user name: give --user NAME (or log in once in the window)";
    return std::nullopt;
  }
  if (cr.password.empty()) {
    problem = "no password: set $TOLVEX_PASSWORD or use --password-stdin";
    return std::nullopt;
  }
  return cr;
}

// Connects and logs in as the window's login does; returns an exit code (kExitDone on success).
int Login(Context& c, TClientDB& db) {
  std::string problem;
  std::optional<Credentials> cr = ReadCredentials(c, problem);
  if (!cr) return c.Usage(problem);
  LoginUserName = Utf8ToAnsi(cr->user);
  LoginPassword = AnsiString(DesEncryptStr(Utf8ToAnsi(cr->password).bytes(), SettingPasswordKey()));
  const std::string endpoint = !c.options.endpoint.empty() ? c.options.endpoint : SettingEndpoint();
  if (!ConnectServer(db, endpoint))
    return c.Fail(kExitNoConnection, std::string(kNoConnection) + "(" + endpoint + ")");
  std::string error;
  int result;
  try {
    result = db.SendLoginInfo(LoginUserName, LoginPassword, error);
  } catch (const Exception& e) {
    return c.Fail(kExitRefused, e.Message());
  }
  switch (result) {
    case lrAccepted:
      db.SetCMDOptionEvent();
      return kExitDone;
    case lrRefused:
      db.ROSuperTcpChannel.SetActive(false);
      return c.Fail(kExitRefused, error);
    default:
      return c.Fail(kExitNoAnswer, kNoLoginAnswer);
  }
}

// The exit code of a remote call that ended with the silent abort.
int AbortCode(TClientDB& db) {
  return db.ROSuperTcpChannel.Connected() ? kExitNoAnswer : kExitNoConnection;
}

bool ParseNumber(const std::string& text, double& value) {
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return !text.empty() && end != nullptr && *end == '\0';
}

}  // namespace

int CommandLogin(Context& c) {
  if (!c.args.empty()) return c.Usage("login takes no arguments");
  TCliSession session;
  const int code = Login(c, session.Db());
  if (code == kExitDone) c.out << "accepted " << LoginUserID << "\n";
  return code;
}

int CommandNow(Context& c) {
  if (!c.args.empty()) return c.Usage("now takes no arguments");
  TCliSession session;
  if (int code = Login(c, session.Db()); code != kExitDone) return code;
  try {
    c.out << FormatDateTime("yyyy-mm-dd hh:nn:ss", session.Db().GetServerNow()) << "\n";
  } catch (const EAbort&) {
    return c.Fail(AbortCode(session.Db()), session.Db().ROSuperTcpChannel.LastErrorStr());
  } catch (const Exception& e) {
    return c.Fail(kExitRefused, e.Message());
  }
  return kExitDone;
}

int CommandPing(Context& c) {
  double count = 4, interval = 1;
  for (size_t i = 0; i < c.args.size(); ++i) {
    const std::string& a = c.args[i];
    if ((a == "--count" || a == "--interval") && i + 1 < c.args.size()) {
      double& target = a == "--count" ? count : interval;
      if (!ParseNumber(c.args[++i], target)) return c.Usage(a + " needs a number");
    } else {
      return c.Usage("ping takes [--count N] [--interval S]");
    }
  }
  if (count < 1 || count > 1e6 || interval < 0 || interval > 3600)
    return c.Usage("ping: --count must be 1 or more, --interval between 0 and 3600 seconds");
  TCliSession session;
  TClientDB& db = session.Db();
  if (int code = Login(c, db); code != kExitDone) return code;
  const std::string endpoint = !c.options.endpoint.empty() ? c.options.endpoint : SettingEndpoint();
  c.out << "PING " << endpoint << " as " << AnsiToUtf8(LoginUserName) << " (customer "
        << LoginUserID << ")\n";
  int answered = 0, lastFailure = kExitDone;
  const int n = static_cast<int>(count);
  for (int seq = 1; seq <= n; ++seq) {
    const auto start = std::chrono::steady_clock::now();
    try {
      const std::string now = db.GetNow();
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      c.out << "reply " << seq << ": server time " << now << " time=" << std::fixed;
      c.out.precision(1);
      c.out << ms << " ms\n";
      ++answered;
    } catch (const EAbort&) {
      lastFailure = AbortCode(db);
      const std::string reason = db.ROSuperTcpChannel.LastErrorStr();
      c.out << "call " << seq << ": " << (reason.empty() ? "not connected" : reason) << "\n";
    } catch (const Exception& e) {
      lastFailure = kExitRefused;
      c.out << "call " << seq << ": " << e.Message() << "\n";
    }
    c.out.flush();
    if (seq < n) std::this_thread::sleep_for(std::chrono::duration<double>(interval));
  }
  c.out << "--- " << n << " calls, " << answered << " answered, " << (n - answered) << " failed\n";
  return answered > 0 ? kExitDone : lastFailure;
}

}  // namespace tolvex
