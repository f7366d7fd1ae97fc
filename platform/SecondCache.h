// One value per wall-clock second: what is derived from the second alone (the zone offset, a
// date's text) is computed once per second instead of per call. TSecondCache is shared by every
// thread; TLocalSecondCache is a thread's own copy in front of it.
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

// Kept thread_local in front of a shared TSecondCache: a thread that has the second's value asks
// nobody. Taking the shared lock on every request moved its cache line between the cores.
template <class T>
class TLocalSecondCache {
 public:
  template <class F>
  const T& Get(std::int64_t ASecond, F&& ACompute) {
    if (FSecond != ASecond) {
      FValue = std::forward<F>(ACompute)(ASecond);
      FSecond = ASecond;
    }
    return FValue;
  }

 private:
  std::int64_t FSecond = std::numeric_limits<std::int64_t>::min();
  T FValue{};
};

}  // namespace lanvex
