// What the running process knows about itself: its program's folder, its ids, its terminal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvex {

// The folder of the running executable, UTF-8, with forward slashes (Windows takes them too) and
// ending in "/"; "./" when the system does not tell.
std::string ProgramFolder();

uint32_t CurrentProcessId();
// The system's id of the calling thread (what a debugger or the task manager shows).
uint32_t CurrentThreadId();

enum class TStdStream { Input, Output, Error };
// True when the standard stream is an interactive terminal (a console on Windows).
bool IsTerminal(TStdStream stream);

// The program's arguments (without its name) as UTF-8. Windows hands main() its arguments in the
// ANSI code page: there they are taken from the wide command line instead.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Makes the console show UTF-8 output as such (Windows' console uses its OEM code page unless
// told); elsewhere nothing to do.
void PrepareConsole();

}  // namespace tolvex
