// Containers shared by threads: a lockable base, a locked counter, and locked lists of object
// pointers (the server's context list, the scheduler's active yarns).
// Every lock here is re-entrant: a thread holding a list (LockList) may call Add, Remove, Count
// and the like on it. Count-style queries give a snapshot that may change right after.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/Sync.h"

namespace lanvex {

using TIdCriticalSection = TCriticalSection;

class TIdThreadSafe {
 public:
  TIdThreadSafe() = default;
  virtual ~TIdThreadSafe() = default;
  TIdThreadSafe(const TIdThreadSafe&) = delete;
  TIdThreadSafe& operator=(const TIdThreadSafe&) = delete;

  void Lock() ACQUIRE(FCriticalSection) { FCriticalSection.Enter(); }
  void Unlock() RELEASE(FCriticalSection) { FCriticalSection.Leave(); }

 protected:
  TIdCriticalSection FCriticalSection;
};

// Every operation holds the lock throughout; the changing operations return the value before
// the change. Arithmetic wraps at the 32-bit limits.
class TIdThreadSafeInteger : public TIdThreadSafe {
 public:
  std::int32_t Value();
  void SetValue(std::int32_t AValue);
  std::int32_t Increment();
  std::int32_t Increment(std::int32_t AValue);
  std::int32_t Decrement();
  std::int32_t Decrement(std::int32_t AValue);

 protected:
  std::int32_t FValue GUARDED_BY(FCriticalSection) = 0;
};

// A list of references with its own re-entrant lock. Add ignores an item already present;
// Remove takes out the first occurrence; the order of items is kept.
template <class T>
class TIdThreadSafeList {
 public:
  using TList = std::vector<T*>;

  TIdThreadSafeList() = default;
  virtual ~TIdThreadSafeList() = default;
  TIdThreadSafeList(const TIdThreadSafeList&) = delete;
  TIdThreadSafeList& operator=(const TIdThreadSafeList&) = delete;

  // Locks the list and hands out its items; UnlockList must follow on the same thread.
  TList& LockList() ACQUIRE(FLock) {
    FLock.Enter();
    return FList;
  }
  void UnlockList() RELEASE(FLock) { FLock.Leave(); }
  // The list's lock, for annotating what it also guards.
  TIdCriticalSection& CriticalSection() RETURN_CAPABILITY(FLock) { return FLock; }

  void Add(T* AItem) {
    TCriticalSectionGuard LGuard(FLock);
    if (std::find(FList.begin(), FList.end(), AItem) == FList.end()) FList.push_back(AItem);
  }
  void Remove(T* AItem) {
    TCriticalSectionGuard LGuard(FLock);
    const auto LIt = std::find(FList.begin(), FList.end(), AItem);
    if (LIt != FList.end()) FList.erase(LIt);
  }
  void Clear() {
    TCriticalSectionGuard LGuard(FLock);
    FList.clear();
  }

  int Count() {
    TCriticalSectionGuard LGuard(FLock);
    return static_cast<int>(FList.size());
  }
  bool IsCountLessThan(std::uint32_t AValue) {
    return static_cast<std::uint32_t>(Count()) < AValue;
  }
  // True for no list at all, as callers may ask before the list exists.
  static bool IsCountLessThan(TIdThreadSafeList* AList, std::uint32_t AValue) {
    return AList == nullptr || AList->IsCountLessThan(AValue);
  }
  bool IsEmpty() { return IsCountLessThan(1); }

  // The last / first item, taken out of the list; nullptr when empty.
  T* Pop() {
    TCriticalSectionGuard LGuard(FLock);
    if (FList.empty()) return nullptr;
    T* LItem = FList.back();
    FList.pop_back();
    return LItem;
  }
  T* Pull() {
    TCriticalSectionGuard LGuard(FLock);
    if (FList.empty()) return nullptr;
    T* LItem = FList.front();
    FList.erase(FList.begin());
    return LItem;
  }

  void Assign(const TList& AList) {
    TCriticalSectionGuard LGuard(FLock);
    FList.clear();
    FList.reserve(AList.capacity());
    FList.insert(FList.end(), AList.begin(), AList.end());
  }
  void Assign(TIdThreadSafeList& AThreadList) {
    if (&AThreadList == this) return;
    TCriticalSectionGuard LGuard(AThreadList.FLock);
    Assign(AThreadList.FList);
  }

 protected:
  TIdCriticalSection FLock;
  TList FList GUARDED_BY(FLock);
};

// With OwnsObjects (false by default) the list frees its items when it is destroyed.
template <class T>
class TIdThreadSafeObjectList : public TIdThreadSafeList<T> {
 public:
  ~TIdThreadSafeObjectList() override {
    if (FOwnsObjects) ClearAndFree();
  }

  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool AValue) { FOwnsObjects = AValue; }

  // Frees every item, then empties the list.
  void ClearAndFree() {
    TCriticalSectionGuard LGuard(this->FLock);
    for (T* LItem : this->FList) delete LItem;
    this->FList.clear();
  }

 protected:
  bool FOwnsObjects = false;
};

}  // namespace lanvex
