/*
 * Implements the login, now and ping commands. Each one makes a TCliClient on the context, logs
 * in, and then calls the server through its TClientDB. A remote call that ends in EAbort exits
 * with no answer or no connection, depending on whether the channel is still connected. Any other
 * Exception exits as refused, with its message.
 */
#include "cli/session_commands.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "cli/cli_client.h"
#include "data/client_db.h"
#include "platform/rpc/abort.h"
#include "workflows/session.h"

namespace tolvex {
namespace {

// The exit code of a remote call that ended with the silent abort.
int AbortCode(TClientDB& db) {
  // A channel that is still connected means the server did not answer in time; a dropped channel
  // means the connection is gone.
  return db.ROSuperTcpChannel.Connected() ? kExitNoAnswer : kExitNoConnection;
}

bool ParseNumber(const std::string& text, double& value) {
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // The whole text must be a number: "2.5" passes, while "", "4x" and "4 " fail.
  return !text.empty() && end != nullptr && *end == '\0';
}

}  // namespace

int CommandLogin(Context& c) {
  if (!c.args.empty()) return c.Usage("login takes no arguments");
  TCliClient session(c);
  const int code = session.Login();
  if (code == kExitDone) c.out << "accepted " << SessionUserID() << "\n";
  return code;
}

int CommandNow(Context& c) {
  if (!c.args.empty()) return c.Usage("now takes no arguments");
  TCliClient session(c);
  if (int code = session.Login(); code != kExitDone) return code;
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
  // count is checked as a double and then truncated by the cast below, so --count 2.5 makes two
  // calls.
  if (count < 1 || count > 1e6 || interval < 0 || interval > 3600)
    return c.Usage("ping: --count must be 1 or more, --interval between 0 and 3600 seconds");
  TCliClient session(c);
  TClientDB& db = session.Db();
  if (int code = session.Login(); code != kExitDone) return code;
  c.out << "PING " << session.Endpoint() << " as " << SessionUserName() << " (customer "
        << SessionUserID() << ")\n";
  // lastFailure keeps the exit code of the most recent failed call.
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
    // Flushed after each call so every line appears while the pause before the next call runs.
    c.out.flush();
    // No pause follows the last call.
    if (seq < n) std::this_thread::sleep_for(std::chrono::duration<double>(interval));
  }
  c.out << "--- " << n << " calls, " << answered << " answered, " << (n - answered) << " failed\n";
  // A single answered call is enough for success; only when every call failed does the last
  // failure's code become the exit code.
  return answered > 0 ? kExitDone : lastFailure;
}

}  // namespace tolvex
