// EAbort: the silent abort. A remote call that fails in transport ends with it; the application
// catches and drops it without telling the user (the reason is kept where the raiser says).
#pragma once

#include <string>
#include <utility>

#include "platform/core/exception.h"

namespace tolvex {

class EAbort : public Exception {
 public:
  EAbort() : Exception("Operation aborted") {}
  using Exception::Exception;
};

// The silent abort of a call that the server answered with an exception: its text is kept for
// whoever can act on it (a proxy that restores a lost login, say).
class EServerAbort : public EAbort {
 public:
  explicit EServerAbort(std::string serverText)
      : EAbort("Operation aborted"), fServerText(std::move(serverText)) {}
  const std::string& ServerText() const { return fServerText; }

 private:
  std::string fServerText;
};

[[noreturn]] inline void Abort() {
  throw EAbort();
}

}  // namespace tolvex
