#include <QCoreApplication>

#include <iostream>

#include "cli/tolvexctl.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  return tolvex::RunTolvexctl(args, std::cin, std::cout, std::cerr);
}
