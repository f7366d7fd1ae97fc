/*
 * Implements the locked 32-bit counter: each call holds the object's critical section for its
 * whole body, and the changing calls add in 64 bits, wrap back to 32, and return the value from
 * before the change.
 */
#include "thread/IdThreadSafe.h"

namespace lanvex {

namespace {
// Two's-complement wrap without signed overflow.
std::int32_t Wrapped(std::int64_t AValue) {
  // Keeps the low 32 bits; for example, 2147483647 + 1 = 2147483648 comes back as -2147483648.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(AValue));
}
}  // namespace

std::int32_t TIdThreadSafeInteger::Value() {
  TCriticalSectionGuard LGuard(FCriticalSection);
  return FValue;
}

void TIdThreadSafeInteger::SetValue(std::int32_t AValue) {
  TCriticalSectionGuard LGuard(FCriticalSection);
  FValue = AValue;
}

std::int32_t TIdThreadSafeInteger::Increment() {
  return Increment(1);
}

std::int32_t TIdThreadSafeInteger::Increment(std::int32_t AValue) {
  TCriticalSectionGuard LGuard(FCriticalSection);
  const std::int32_t LBefore = FValue;
  // Adding in 64 bits means the sum itself cannot overflow before Wrapped truncates it.
  FValue = Wrapped(static_cast<std::int64_t>(FValue) + AValue);
  return LBefore;
}

std::int32_t TIdThreadSafeInteger::Decrement() {
  return Decrement(1);
}

std::int32_t TIdThreadSafeInteger::Decrement(std::int32_t AValue) {
  TCriticalSectionGuard LGuard(FCriticalSection);
  const std::int32_t LBefore = FValue;
  FValue = Wrapped(static_cast<std::int64_t>(FValue) - AValue);
  return LBefore;
}

}  // namespace lanvex
