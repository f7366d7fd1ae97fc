// Locks and events shared by threads: a plain mutex, a re-entrant mutex, a readers/writer lock
// that is re-entrant (also for its writer, who may read too), and a manual- or auto-reset event.
// Every lock but TMutex is re-entrant for the code that holds it.
//
// On fibers (platform/Fiber) the holder is the fiber, not its thread: a second fiber of the same
// thread waits for a lock instead of entering it, and it waits by yielding to the other fibers
// of its thread (the holder among them may have to run to release it), never by blocking the
// thread. A lock held by another thread is waited for as on any thread. Every lock counts
// towards what the current fiber holds (NoteLockTaken).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/Exception.h"
#include "platform/Fiber.h"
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

  void Lock() ACQUIRE() {
    if (!FMutex.try_lock()) LockContended();
    FHolderThread.store(CurrentThreadIdentity(), std::memory_order_relaxed);
    NoteLockTaken();
  }
  void Unlock() RELEASE() {
    NoteLockReleased();
    FHolderThread.store(0, std::memory_order_relaxed);
    FMutex.unlock();
  }
  bool TryLock() TRY_ACQUIRE(true) {
    if (!FMutex.try_lock()) return false;
    FHolderThread.store(CurrentThreadIdentity(), std::memory_order_relaxed);
    NoteLockTaken();
    return true;
  }

 private:
  friend class TMutexLock;
  friend class TCriticalSection;
  // Takes AMutex, held by someone else a moment ago: see the top of this file.
  static void LockContended(std::mutex& AMutex, const std::atomic<TExecutionId>& AHolderThread);
  void LockContended() { LockContended(FMutex, FHolderThread); }

  std::mutex FMutex;
  // The thread of the holder (a fiber's thread for a fiber), 0 when free.
  std::atomic<TExecutionId> FHolderThread{0};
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
  explicit TMutexLock(TMutex& AMutex) ACQUIRE(AMutex)
      : FLock(AMutex.FMutex, std::defer_lock), FHolderThread(AMutex.FHolderThread) {
    if (!FLock.try_lock()) {
      TMutex::LockContended(AMutex.FMutex, AMutex.FHolderThread);
      FLock = std::unique_lock<std::mutex>(AMutex.FMutex, std::adopt_lock);
    }
    FHolderThread.store(CurrentThreadIdentity(), std::memory_order_relaxed);
    NoteLockTaken();
  }
  ~TMutexLock() RELEASE() {
    NoteLockReleased();
    FHolderThread.store(0, std::memory_order_relaxed);
  }
  TMutexLock(const TMutexLock&) = delete;
  TMutexLock& operator=(const TMutexLock&) = delete;

  // Returns on a notification or spuriously. Blocks the thread, also on a fiber.
  void Wait(std::condition_variable& ACondition) { ACondition.wait(FLock); }
  // On a fiber: gives the mutex up, lets the other fibers of its thread run once and takes it
  // again (the one that will change the condition may be among them). On a thread: Wait.
  void WaitOrYield(std::condition_variable& ACondition);
  // Also returns at ADeadline: false then.
  bool WaitUntil(std::condition_variable& ACondition,
                 std::chrono::steady_clock::time_point ADeadline) {
    return ACondition.wait_until(FLock, ADeadline) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> FLock;
  std::atomic<TExecutionId>& FHolderThread;
};

// A re-entrant mutex. Also a standard Lockable, so std::lock_guard / std::unique_lock work;
// TCriticalSectionGuard is the guard clang's lock analysis can follow.
class CAPABILITY("mutex") TCriticalSection {
 public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void Enter() ACQUIRE() {
    const TExecutionId LSelf = CurrentExecutionId();
    if (FOwner.load(std::memory_order_relaxed) != LSelf) {
      if (!FMutex.try_lock()) TMutex::LockContended(FMutex, FHolderThread);
      FHolderThread.store(CurrentThreadIdentity(), std::memory_order_relaxed);
      FOwner.store(LSelf, std::memory_order_relaxed);
    }
    ++FDepth;
    NoteLockTaken();
  }
  void Leave() RELEASE() {
    NoteLockReleased();
    if (--FDepth != 0) return;
    FOwner.store(0, std::memory_order_relaxed);
    FHolderThread.store(0, std::memory_order_relaxed);
    FMutex.unlock();
  }
  bool TryEnter() TRY_ACQUIRE(true) {
    const TExecutionId LSelf = CurrentExecutionId();
    if (FOwner.load(std::memory_order_relaxed) != LSelf) {
      if (!FMutex.try_lock()) return false;
      FHolderThread.store(CurrentThreadIdentity(), std::memory_order_relaxed);
      FOwner.store(LSelf, std::memory_order_relaxed);
    }
    ++FDepth;
    NoteLockTaken();
    return true;
  }
  void Acquire() ACQUIRE() { Enter(); }
  void Release() RELEASE() { Leave(); }

  void lock() ACQUIRE() { Enter(); }
  void unlock() RELEASE() { Leave(); }
  bool try_lock() TRY_ACQUIRE(true) { return TryEnter(); }

 private:
  std::mutex FMutex;
  // Only the holder reads its own identity here, so relaxed loads are enough: no other code
  // can store the reader's identity.
  std::atomic<TExecutionId> FOwner{0};
  std::atomic<TExecutionId> FHolderThread{0};
  unsigned FDepth = 0;  // the holder's, touched only with FMutex held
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
  TExecutionId FWriter GUARDED_BY(FMutex) = 0;  // 0: no writer
  int FWriteDepth GUARDED_BY(FMutex) = 0;
  int FWriterReads GUARDED_BY(FMutex) = 0;  // read holds the writer took on top of its write hold
  int FWaitingWriters GUARDED_BY(FMutex) = 0;
  // Read holds of all threads other than the writer's nested ones.
  int FReaderCount GUARDED_BY(FMutex) = 0;
  std::unordered_map<TExecutionId, int> FReadDepth GUARDED_BY(FMutex);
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
  // Waits up to ATimeoutMs milliseconds (Id_InfiniteWait: no limit). On a fiber it sleeps in
  // short steps through the fiber's host, so the other fibers of its thread go on.
  TWaitResult WaitFor(std::uint32_t ATimeoutMs = Id_InfiniteWait);

  // How often a fiber waiting for an event looks again.
  static constexpr std::uint32_t Id_FiberPollMs = 2;

 private:
  TWaitResult WaitOnFiber(TFiber& AFiber, std::uint32_t ATimeoutMs);

  TMutex FMutex;
  std::condition_variable FChanged;
  const bool FManualReset;
  bool FSignaled GUARDED_BY(FMutex);
};

}  // namespace lanvex
