// Locks and events shared by threads: a plain mutex, a re-entrant mutex, a readers/writer lock
// that is re-entrant (also for its writer, who may read too), and a manual- or auto-reset event.
// Every lock but TMutex is re-entrant for the thread that holds it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/Exception.h"
#include "platform/ThreadSafety.h"

namespace lanvex {

// Misuse of a lock: releasing what the thread does not hold, or asking for the write side while
// holding only the read side (which could never be granted while another reader waits alike).
class ELockError : public Exception {
 public:
  using Exception::Exception;
};

// A mutex that is not re-entrant: the cheapest lock, for state held briefly by code that never
// calls back into the holder. Held with TMutexGuard, or with TMutexLock to wait on a condition.
class CAPABILITY("mutex") TMutex {
 public:
  TMutex() = default;
  TMutex(const TMutex&) = delete;
  TMutex& operator=(const TMutex&) = delete;

  void Lock() ACQUIRE() { FMutex.lock(); }
  void Unlock() RELEASE() { FMutex.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return FMutex.try_lock(); }

 private:
  friend class TMutexLock;
  std::mutex FMutex;
};

// Holds a TMutex for one scope.
class SCOPED_CAPABILITY TMutexGuard {
 public:
  explicit TMutexGuard(TMutex& AMutex) ACQUIRE(AMutex) : FMutex(AMutex) { FMutex.Lock(); }
  ~TMutexGuard() RELEASE() { FMutex.Unlock(); }
  TMutexGuard(const TMutexGuard&) = delete;
  TMutexGuard& operator=(const TMutexGuard&) = delete;

 private:
  TMutex& FMutex;
};

// Holds a TMutex for one scope and waits on a std::condition_variable with it. A wait gives the
// mutex up and has it again on return, so to the analysis it stays held. Wait in a loop over the
// condition (`while (!FDone) LLock.Wait(FChanged);`), not with a predicate lambda: a lambda is a
// function of its own, which the analysis sees without the lock.
class SCOPED_CAPABILITY TMutexLock {
 public:
  explicit TMutexLock(TMutex& AMutex) ACQUIRE(AMutex) : FLock(AMutex.FMutex) {}
  ~TMutexLock() RELEASE() {}
  TMutexLock(const TMutexLock&) = delete;
  TMutexLock& operator=(const TMutexLock&) = delete;

  // Returns on a notification or spuriously.
  void Wait(std::condition_variable& ACondition) { ACondition.wait(FLock); }
  // Also returns at ADeadline: false then.
  bool WaitUntil(std::condition_variable& ACondition,
                 std::chrono::steady_clock::time_point ADeadline) {
    return ACondition.wait_until(FLock, ADeadline) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> FLock;
};

// A re-entrant mutex. Also a standard Lockable, so std::lock_guard / std::unique_lock work;
// TCriticalSectionGuard is the guard clang's lock analysis can follow.
class CAPABILITY("mutex") TCriticalSection {
 public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void Enter() ACQUIRE() { FMutex.lock(); }
  void Leave() RELEASE() { FMutex.unlock(); }
  bool TryEnter() TRY_ACQUIRE(true) { return FMutex.try_lock(); }
  void Acquire() ACQUIRE() { Enter(); }
  void Release() RELEASE() { Leave(); }

  void lock() ACQUIRE() { FMutex.lock(); }
  void unlock() RELEASE() { FMutex.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return FMutex.try_lock(); }

 private:
  std::recursive_mutex FMutex;
};

// Holds a critical section for one scope.
class SCOPED_CAPABILITY TCriticalSectionGuard {
 public:
  explicit TCriticalSectionGuard(TCriticalSection& ALock) ACQUIRE(ALock) : FLock(ALock) {
    FLock.Enter();
  }
  ~TCriticalSectionGuard() RELEASE() { FLock.Leave(); }
  TCriticalSectionGuard(const TCriticalSectionGuard&) = delete;
  TCriticalSectionGuard& operator=(const TCriticalSectionGuard&) = delete;

 private:
  TCriticalSection& FLock;
};

// Many readers or one writer, re-entrant:
// - a reader may take the read side again (granted at once, even while a writer waits);
// - the writer may take the write side again, and the read side too;
// - a writer that releases its last write hold while still holding reads keeps them as an
//   ordinary reader;
// - a thread holding only reads that asks for the write side gets ELockError (two such threads
//   would wait for each other forever).
// Waiting writers hold back new readers (threads that do not read already), so writers are
// not starved.
class CAPABILITY("mutex") TReadWriteLock {
 public:
  TReadWriteLock() = default;
  TReadWriteLock(const TReadWriteLock&) = delete;
  TReadWriteLock& operator=(const TReadWriteLock&) = delete;

  void BeginRead() ACQUIRE_SHARED();
  void EndRead() RELEASE_SHARED();
  void BeginWrite() ACQUIRE();
  void EndWrite() RELEASE();

  // Whether the calling thread holds the write side.
  bool IsWriter() const;

 private:
  mutable TMutex FMutex;
  std::condition_variable FChanged;
  std::thread::id FWriter GUARDED_BY(FMutex);  // default id: no writer
  int FWriteDepth GUARDED_BY(FMutex) = 0;
  int FWriterReads GUARDED_BY(FMutex) = 0;  // read holds the writer took on top of its write hold
  int FWaitingWriters GUARDED_BY(FMutex) = 0;
  // Read holds of all threads other than the writer's nested ones.
  int FReaderCount GUARDED_BY(FMutex) = 0;
  std::unordered_map<std::thread::id, int> FReadDepth GUARDED_BY(FMutex);
};

class SCOPED_CAPABILITY TReadLockGuard {
 public:
  explicit TReadLockGuard(TReadWriteLock& ALock) ACQUIRE_SHARED(ALock) : FLock(ALock) {
    FLock.BeginRead();
  }
  ~TReadLockGuard() RELEASE() { FLock.EndRead(); }
  TReadLockGuard(const TReadLockGuard&) = delete;
  TReadLockGuard& operator=(const TReadLockGuard&) = delete;

 private:
  TReadWriteLock& FLock;
};

class SCOPED_CAPABILITY TWriteLockGuard {
 public:
  explicit TWriteLockGuard(TReadWriteLock& ALock) ACQUIRE(ALock) : FLock(ALock) {
    FLock.BeginWrite();
  }
  ~TWriteLockGuard() RELEASE() { FLock.EndWrite(); }
  TWriteLockGuard(const TWriteLockGuard&) = delete;
  TWriteLockGuard& operator=(const TWriteLockGuard&) = delete;

 private:
  TReadWriteLock& FLock;
};

enum TWaitResult { wrSignaled, wrTimeout };

// Waiting without a time limit.
inline constexpr std::uint32_t Id_InfiniteWait = 0xFFFFFFFFu;

// A signalled/unsignalled flag threads wait on. A manual-reset event stays signalled until
// ResetEvent and releases every waiter; an auto-reset event releases one waiter and resets.
// A waiter released by SetEvent may destroy the event.
class TEvent {
 public:
  explicit TEvent(bool AManualReset = true, bool AInitialState = false)
      : FManualReset(AManualReset), FSignaled(AInitialState) {}
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent();
  void ResetEvent();
  // Waits up to ATimeoutMs milliseconds (Id_InfiniteWait: no limit).
  TWaitResult WaitFor(std::uint32_t ATimeoutMs = Id_InfiniteWait);

 private:
  TMutex FMutex;
  std::condition_variable FChanged;
  const bool FManualReset;
  bool FSignaled GUARDED_BY(FMutex);
};

}  // namespace lanvex
