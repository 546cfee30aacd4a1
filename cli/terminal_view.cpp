/*
 * Implements the terminal view's members that are not inline: collecting messages, asking the
 * yes/no question on the terminal, drawing the text progress bar and exporting through the export
 * hook.
 */
#include "cli/terminal_view.h"

#include <algorithm>

#include "workflows/main_workflows.h"

namespace tolvex {

void TTerminalView::FlushMessages(std::ostream& out) {
  for (const std::string& m : Messages) out << m << "\n";
  Messages.clear();
}

bool TTerminalView::AskYesNo(const std::string& text) {
  // The question is recorded before any answer, so a --yes or non-interactive run still lists it
  // among the messages. End of input counts as No, and only y, Y, yes or YES count as Yes.
  Messages.push_back(text);
  if (AssumeYes) return true;
  if (!CanAsk) return false;
  fErr << text << " [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(fIn, answer)) return false;
  Messages.pop_back();  // answered on the terminal: not repeated afterwards
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

void TTerminalView::SetProgress(int position, int max) {
  ProgressPosition = position;
  ProgressMax = max;
  if (!DrawProgress || max <= 0) return;
  constexpr int kWidth = 30;
  // Multiplied in long long before dividing, so a large position cannot overflow the product; at 5
  // of 20 the bar gets 30*5/20 = 7 marks.
  const int filled = static_cast<int>(static_cast<long long>(kWidth) * position / max);
  fErr << "\r[" << std::string(static_cast<size_t>(filled), '#')
       << std::string(static_cast<size_t>(kWidth - filled), ' ') << "] " << position << "/" << max;
  // The bar redraws in place through \r until position reaches max, and then the line is ended.
  if (position >= max) fErr << "\n";
  fErr << std::flush;
}

void TTerminalView::RestoreLoginControls(const std::string& user, const std::string& password,
                                         bool rememberPassword, bool autoLogin) {
  User = user;
  Password = password;
  RememberPassword = rememberPassword;
  AutoLogin = autoLogin;
}

void TTerminalView::ExportGridToXls(const std::string& path) {
  if (List == nullptr) throw Exception("no keyword list to export");
  WriteKeywordListXls(*List, path);
}

}  // namespace tolvex
