// Root of every failure in the system and the platform's own failures (conversion, abort).
// Messages are Strings; what() gives the UTF-8 form for standard handlers and test output.
#pragma once

#include <exception>
#include <string>

#include "platform/String.h"

namespace lanvex {

class Exception : public std::exception {
 public:
  explicit Exception(String AMessage = String()) : FMessage(std::move(AMessage)) {}
  ~Exception() override = default;

  const String& Message() const noexcept { return FMessage; }
  void SetMessage(String AMessage) {
    FMessage = std::move(AMessage);
    FWhat.clear();
  }
  const char* what() const noexcept override;

 private:
  String FMessage;
  mutable std::string FWhat;
};

// A text that is not a number of the requested kind.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// A silent abort: ends an operation without being reported.
class EAbort : public Exception {
 public:
  explicit EAbort(String AMessage = u"Operation aborted") : Exception(std::move(AMessage)) {}
};

// A call of an operation that a class leaves to its descendants.
class EAbstractError : public Exception {
 public:
  explicit EAbstractError(String AMessage = u"Abstract Error") : Exception(std::move(AMessage)) {}
};

}  // namespace lanvex
