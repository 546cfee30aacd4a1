// EAbort: the silent abort. A remote call that fails in transport ends with it; the application
// catches and drops it without telling the user (the reason is kept where the raiser says).
#pragma once

#include <string>

#include "platform/core/exception.h"

namespace tolvex {

class EAbort : public Exception {
 public:
  EAbort() : Exception("Operation aborted") {}
  using Exception::Exception;
};

[[noreturn]] inline void Abort() {
  throw EAbort();
}

}  // namespace tolvex
