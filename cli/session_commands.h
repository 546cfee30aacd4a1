// The tolvexctl commands that reach the server: they start the process-wide objects, create the
// data module and log in through the same TClientDB operations the window uses.
#pragma once

#include "cli/command_context.h"

namespace tolvex {

int CommandLogin(Context& c);
int CommandNow(Context& c);
int CommandPing(Context& c);

}  // namespace tolvex
