// TIOCPException: the error of the socket layer, with a code, a sub-code and details.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/exception.h"

namespace tolvex {

class TIOCPException : public Exception {
 public:
  // Message empty.
  TIOCPException(int32_t Code, int32_t SubCode);
  // Message "Error code is <Code>. Error subcode is <SubCode>. Details are <Details>".
  TIOCPException(int32_t Code, int32_t SubCode, const std::string& Details);

  // The text of the code (0: "Win32 system error.", 1: "This module requires at least NT4 system
  // with SP6."; none for other codes), then " Details are: " and the details when there are any.
  std::string GetErrorMessage() const;
  int32_t ErrorCode() const { return FErrorCode; }
  int32_t ErrorSubCode() const { return FErrorSubCode; }
  const std::string& ErrorDetails() const { return FErrorMessage; }

 private:
  int32_t FErrorCode;
  int32_t FErrorSubCode;
  std::string FErrorMessage;
};

}  // namespace tolvex
