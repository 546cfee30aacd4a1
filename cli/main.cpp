#include <iostream>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "cli/tolvexctl.h"
#include "platform/core/process_info.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // One heap for all threads: a command is one short conversation, and every thread of the
  // framework's pools would otherwise map an arena of its own while the program starts.
  ::mallopt(M_ARENA_MAX, 1);
#endif
  tolvex::PrepareConsole();
  return tolvex::RunTolvexctl(tolvex::CommandLineArguments(argc, argv), std::cin, std::cout,
                              std::cerr);
}
