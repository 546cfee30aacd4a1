#include <iostream>

#include "cli/tolvexctl.h"
#include "platform/core/process_info.h"

int main(int argc, char** argv) {
  tolvex::PrepareConsole();
  return tolvex::RunTolvexctl(tolvex::CommandLineArguments(argc, argv), std::cin, std::cout,
                              std::cerr);
}
