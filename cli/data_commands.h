// tolvexctl's data commands: each logs in through the window's login workflow and runs the same
// workflow handlers as the window's buttons (balance, groups, list, add, recharge, edit, export).
#pragma once

#include "cli/command_context.h"

namespace tolvex {

int CommandBalance(Context& c);
int CommandGroups(Context& c);
int CommandList(Context& c);
int CommandAdd(Context& c);
int CommandRecharge(Context& c);
int CommandEdit(Context& c);
int CommandExport(Context& c);

}  // namespace tolvex
