// IClientDBUserInterface: the two things the data module shows to the user on its own, a message
// and a text put on the clipboard (the server's error text of a failed open). The window answers
// with a message box and the system clipboard, tolvexctl with standard error, tests with a
// recording fake; the data module itself never touches a widget.
#pragma once

#include <string>

namespace tolvex {

class IClientDBUserInterface {
 public:
  virtual ~IClientDBUserInterface() = default;
  // Both are called on the main thread with UTF-8 text, exactly as it is to be shown.
  virtual void ShowMessage(const std::string& text) = 0;
  virtual void SetClipboardText(const std::string& text) = 0;
};

// Writes each message and each clipboard text as one line on standard error.
class TStdErrUserInterface : public IClientDBUserInterface {
 public:
  void ShowMessage(const std::string& text) override;
  void SetClipboardText(const std::string& text) override;
};

// The process-wide standard-error instance, the data module's default.
IClientDBUserInterface& StdErrUserInterface();

}  // namespace tolvex
