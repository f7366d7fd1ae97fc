// The root of the network failures (EIdException), its silent branch, and Toss.
#pragma once

#include "platform/Exception.h"

namespace lanvex {

class EIdException : public Exception {
 public:
  explicit EIdException(String AMsg = String()) : Exception(std::move(AMsg)) {}
  // Raises a new EIdException with AMsg; TossAs<E> raises the class it is asked for.
  [[noreturn]] static void Toss(const String& AMsg) { throw EIdException(AMsg); }
};

template <class E>
[[noreturn]] void TossAs(const String& AMsg) {
  throw E(AMsg);
}

// Failures that are part of normal operation (a peer closing its end); never reported.
class EIdSilentException : public EIdException {
 public:
  using EIdException::EIdException;
  [[noreturn]] static void Toss(const String& AMsg) { throw EIdSilentException(AMsg); }
};

}  // namespace lanvex
