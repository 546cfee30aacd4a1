/*
 * Implements the socket layer's exception: one constructor puts the code, sub-code and details
 * into the base message, and GetErrorMessage rebuilds a text from the code and the stored details.
 */
#include "support/iocp_exception.h"

namespace tolvex {

// No details are kept, so GetErrorMessage yields an empty text for codes other than 0 and 1.
TIOCPException::TIOCPException(int32_t Code, int32_t SubCode)
    : Exception(std::string()), FErrorCode(Code), FErrorSubCode(SubCode) {}

TIOCPException::TIOCPException(int32_t Code, int32_t SubCode, const std::string& Details)
    : Exception("Error code is " + std::to_string(Code) + ". Error subcode is " +
                std::to_string(SubCode) + ". Details are " + Details),
      FErrorCode(Code),
      FErrorSubCode(SubCode),
      FErrorMessage(Details) {}

std::string TIOCPException::GetErrorMessage() const {
  std::string text;
  if (FErrorCode == 0)
    text = "Win32 system error.";
  else if (FErrorCode == 1)
    text = "This module requires at least NT4 system with SP6.";
  if (!FErrorMessage.empty()) text += " Details are: " + FErrorMessage;
  return text;
}

}  // namespace tolvex
