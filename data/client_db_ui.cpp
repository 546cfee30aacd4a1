/*
 * Writes user messages and clipboard text to standard error, one line each, through one shared
 * instance.
 */
#include "data/client_db_ui.h"

#include <cstdio>

namespace tolvex {

void TStdErrUserInterface::ShowMessage(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
}

void TStdErrUserInterface::SetClipboardText(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
}

IClientDBUserInterface& StdErrUserInterface() {
  // Built on first call, then shared process-wide.
  static TStdErrUserInterface instance;
  return instance;
}

}  // namespace tolvex
