// The one exception base of the system and the stream errors of the runtime.
#pragma once

#include <exception>
#include <string>

namespace tolvex {

// Every error of the system is an Exception carrying a UTF-8 message.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : fMessage(std::move(message)) {}
  const std::string& Message() const noexcept { return fMessage; }
  const char* what() const noexcept override { return fMessage.c_str(); }

 private:
  std::string fMessage;
};

class EStreamError : public Exception {
 public:
  using Exception::Exception;
};
class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace tolvex
