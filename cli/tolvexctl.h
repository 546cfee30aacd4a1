// tolvexctl: the command-line client. The command table lives here so that tests can run commands
// in-process; main() only builds the Qt core application and calls RunTolvexctl.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tolvex {

// Exit codes of tolvexctl.
enum TolvexctlExit : int {
  kExitDone = 0,
  kExitUsage = 2,
  kExitRefused = 3,       // refused by the server or a business rule
  kExitNoAnswer = 4,      // no answer in time
  kExitNoConnection = 5,  // no connection
};

// args excludes the program name. Standard input is read only by --password-stdin.
int RunTolvexctl(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                 std::ostream& err);

}  // namespace tolvex
