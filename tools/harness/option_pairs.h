// The command lines of the load and fault tools: "-h"/"--help", then "--name value" pairs.
#pragma once

#include <functional>
#include <iostream>
#include <string>

namespace tolvex::tools {

// Hands each pair to take, which returns false for an unknown name or a value it cannot use.
// Returns -1 when the program goes on, 0 after printing the usage for help, 2 after a usage
// error (reported on standard error with the usage).
inline int ReadOptionPairs(
    int argc, char** argv, const std::string& program, const char* usage,
    const std::function<bool(const std::string&, const std::string&)>& take) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "-h" || name == "--help") {
      std::cout << usage;
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << program << ": " << name << " needs a value\n" << usage;
      return 2;
    }
    if (!take(name, argv[++i])) {
      std::cerr << program << ": unknown option or bad value: " << name << "\n" << usage;
      return 2;
    }
  }
  return -1;
}

}  // namespace tolvex::tools
