// One value per wall-clock second, shared by every thread: what is derived from the second
// alone (the zone offset, a date's text) is computed once per second instead of per call.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>

#include "platform/Sync.h"

namespace lanvex {

template <class T>
class TSecondCache {
 public:
  // The value of ASecond: the kept one, or ACompute(ASecond), kept from then on.
  template <class F>
  T Get(std::int64_t ASecond, F&& ACompute) {
    {
      TMutexGuard LGuard(FLock);
      if (FSecond == ASecond) return FValue;
    }
    T LValue = std::forward<F>(ACompute)(ASecond);
    TMutexGuard LGuard(FLock);
    FSecond = ASecond;
    FValue = LValue;
    return LValue;
  }

 private:
  TMutex FLock;
  std::int64_t FSecond GUARDED_BY(FLock) = std::numeric_limits<std::int64_t>::min();
  T FValue GUARDED_BY(FLock){};
};

}  // namespace lanvex
