/*
 * Parses tolvexctl's global options, sets up the process, and dispatches the first remaining word
 * to a command from a fixed table. The Context built here carries the streams and the usage text
 * to every command, and each command reads its own arguments from c.args. Parse errors and unknown
 * words exit with the usage code. A std::exception escaping a command exits as refused.
 */
#include "cli/tolvexctl.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <functional>
#include <istream>
#include <map>
#include <ostream>

#include "cli/command_context.h"
#include "cli/data_commands.h"
#include "cli/session_commands.h"
#include "crypto/password_protection.h"
#include "platform/core/process_info.h"
#include "platform/settings/settings.h"
#include "platform/text/ansi_string.h"
#include "workflows/session.h"

namespace tolvex {
namespace {

// Printed in full to standard output by -h or --help, and also placed in the Context for c.Usage.
constexpr const char* kUsage =
    "usage: tolvexctl [--endpoint HOST:PORT] [--user NAME] [--password-stdin] [--settings DIR]\n"
    "                 COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  login               log in; prints \"accepted <customer number>\"\n"
    "  now                 log in and print the server's time (yyyy-mm-dd hh:nn:ss)\n"
    "  ping [--count N] [--interval S]\n"
    "                      log in once, then ask the server's time N times (default 4), S seconds\n"
    "                      apart (default 1), on the same channel, one line per call\n"
    "  balance             the point cards left\n"
    "  groups              the keyword groups, one per line\n"
    "  list [--due-week] [--format table|csv|json]\n"
    "                      the keyword list as its page shows it (--due-week: expiring within a\n"
    "                      week); table for a terminal, csv or json for scripts\n"
    "  add --group CODE [FILE|-]\n"
    "                      add the keywords of FILE (or standard input), one per line, to group\n"
    "                      CODE; one point card each; prints what was added and the balance\n"
    "  recharge REC_ID... [--yes]\n"
    "                      extend these keywords by a month (one point card each); asks on the\n"
    "                      terminal, or --yes confirms\n"
    "  edit REC_ID KEYWORD [REC_ID KEYWORD]...\n"
    "                      change keyword texts and save them at once\n"
    "  export [FILE]       write the keyword list as an .xls workbook (default: "
    "OutFile/OutFile.xls\n"
    "                      beside the program, or OutFile1..20.xls when that one cannot be "
    "replaced)\n"
    "  des encrypt TEXT    protect TEXT (UTF-8) as the login record and the stored login carry it\n"
    "  des decrypt HEX     show the plain text of a protected password text\n"
    "\n"
    "Options:\n"
    "  --endpoint HOST:PORT  the server (default: setting Server/Endpoint, else 127.0.0.1:12001)\n"
    "  --user NAME           the customer name (default: the remembered user name)\n"
    "  --password-stdin      read the password from the first line of standard input\n"
    "                        (default: $TOLVEX_PASSWORD, else the remembered password)\n"
    "  --settings DIR        keep settings in DIR/Tolvex_Client.ini instead of the user's store\n"
    "  -h, --help            show this text\n"
    "\n"
    "Exit codes: 0 done, 2 usage, 3 refused, 4 no answer in time, 5 no connection.\n";

// Runs without logging in, using only the password key from the settings. Encrypt converts the
// UTF-8 argument to ANSI bytes before DES, and decrypt converts the result back to UTF-8 for
// printing.
int CmdDes(Context& c) {
  if (c.args.size() != 2 || (c.args[0] != "encrypt" && c.args[0] != "decrypt"))
    return c.Usage("des takes: encrypt TEXT | decrypt HEX");
  const std::string key = SettingPasswordKey();
  if (c.args[0] == "encrypt") {
    c.out << DesEncryptStr(Utf8ToAnsi(c.args[1]).bytes(), key) << "\n";
  } else {
    c.out << AnsiToUtf8(std::string_view(DesDecryptStr(c.args[1], key))) << "\n";
  }
  return kExitDone;
}

using Command = std::function<int(Context&)>;

const std::map<std::string, Command>& Commands() {
  // Built once on the first call; lookup is by exact, case-sensitive name.
  static const std::map<std::string, Command> table = {
      {"add", CommandAdd},   {"balance", CommandBalance}, {"des", CmdDes},
      {"edit", CommandEdit}, {"export", CommandExport},   {"groups", CommandGroups},
      {"list", CommandList}, {"login", CommandLogin},     {"recharge", CommandRecharge},
      {"now", CommandNow},   {"ping", CommandPing},
  };
  return table;
}

}  // namespace

int RunTolvexctl(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                 std::ostream& err) {
  Context c{{}, {}, in, out, err, kUsage};
  // Only the global options are parsed here; the first other word is the command, and it and
  // everything after it (its own options included) belong to the command.
  CLI::App parser("", "tolvexctl");
  // Called without arguments, set_help_flag removes CLI11's own help flag, so -h and --help are
  // plain flags that print kUsage below.
  parser.set_help_flag();
  // With prefix_command, CLI11 stops at the first word that is not a known option and leaves that
  // word and everything after it in remaining().
  parser.prefix_command();
  bool help = false;
  bool passwordStdin = false;
  std::string endpoint, user, settings, password;
  parser.add_flag("-h,--help", help);
  parser.add_option("--endpoint", endpoint);
  parser.add_option("--user", user);
  parser.add_flag("--password-stdin", passwordStdin);
  CLI::Option* settingsOption = parser.add_option("--settings", settings);
  // --password is registered only so that its use is refused with a clear message instead of a
  // generic parse error.
  CLI::Option* passwordOption = parser.add_option("--password", password);  // refused below
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them reversed
    parser.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return c.Usage(e.what());
  }
  if (help) {
    out << kUsage;
    return kExitDone;
  }
  if (passwordOption->count() > 0)
    return c.Usage(
        "passwords are never taken on the command line: use $TOLVEX_PASSWORD or --password-stdin");
  c.options.endpoint = endpoint;
  c.options.user = user;
  c.options.passwordStdin = passwordStdin;
  // The settings folder is chosen before the process settings are applied further down.
  if (settingsOption->count() > 0) UseSettingsFolder(settings);
  const std::vector<std::string> rest = parser.remaining();
  if (rest.empty()) return c.Usage("no command given");
  // Unknown options given before the command end up in remaining() too. A lone "-" is not treated
  // as an option; it falls through to the unknown-command check.
  if (rest.front().size() > 1 && rest.front()[0] == '-')
    return c.Usage("unknown option " + rest.front());
  // Process setup runs only once the command line is known to hold a command, so usage errors skip
  // it.
  ApplyProcessSettings();
  InitProcessValues(TVersionRecord{1, 0, 0, 0}, ProgramFolder());
  auto it = Commands().find(rest.front());
  if (it == Commands().end()) return c.Usage("unknown command " + rest.front());
  // The command sees only the words after its name.
  c.args.assign(rest.begin() + 1, rest.end());
  try {
    return it->second(c);
  } catch (const std::exception& e) {
    // An error the workflows let through (a server time that is not a date, a file that cannot
    // be written): its text, as the window's application would report it.
    return c.Fail(kExitRefused, e.what());
  }
}

}  // namespace tolvex
