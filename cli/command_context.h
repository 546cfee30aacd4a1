// What every tolvexctl command receives: the global options, its own arguments and the streams.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "cli/tolvexctl.h"

namespace tolvex {

struct GlobalOptions {
  std::string endpoint;
  std::string user;
  bool passwordStdin = false;
};

struct Context {
  GlobalOptions options;
  std::vector<std::string> args;  // the command's own arguments
  std::istream& in;
  std::ostream& out;
  std::ostream& err;

  const char* usage;

  int Usage(const std::string& message) {
    err << "tolvexctl: " << message << "\n" << usage;
    return kExitUsage;
  }
  // A failure of a command, on standard error.
  int Fail(int code, const std::string& message) {
    err << "tolvexctl: " << message << "\n";
    return code;
  }
};

}  // namespace tolvex
