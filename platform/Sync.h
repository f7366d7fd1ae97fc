// Locks and events shared by threads: a re-entrant mutex, a readers/writer lock that is
// re-entrant (also for its writer, who may read too), and a manual- or auto-reset event.
// Every lock here is re-entrant for the thread that holds it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/Exception.h"

namespace lanvex {

// Misuse of a lock: releasing what the thread does not hold, or asking for the write side while
// holding only the read side (which could never be granted while another reader waits alike).
class ELockError : public Exception {
 public:
  using Exception::Exception;
};

// A re-entrant mutex. Also a standard Lockable, so std::lock_guard / std::unique_lock work.
class TCriticalSection {
 public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void Enter() { FMutex.lock(); }
  void Leave() { FMutex.unlock(); }
  bool TryEnter() { return FMutex.try_lock(); }
  void Acquire() { Enter(); }
  void Release() { Leave(); }

  void lock() { FMutex.lock(); }
  void unlock() { FMutex.unlock(); }
  bool try_lock() { return FMutex.try_lock(); }

 private:
  std::recursive_mutex FMutex;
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
class TReadWriteLock {
 public:
  TReadWriteLock() = default;
  TReadWriteLock(const TReadWriteLock&) = delete;
  TReadWriteLock& operator=(const TReadWriteLock&) = delete;

  void BeginRead();
  void EndRead();
  void BeginWrite();
  void EndWrite();

  // Whether the calling thread holds the write side.
  bool IsWriter() const;

 private:
  mutable std::mutex FMutex;
  std::condition_variable FChanged;
  std::thread::id FWriter;  // default id: no writer
  int FWriteDepth = 0;
  int FWriterReads = 0;  // read holds the writer took on top of its write hold
  int FWaitingWriters = 0;
  int FReaderCount = 0;  // read holds of all threads other than the writer's nested ones
  std::unordered_map<std::thread::id, int> FReadDepth;
};

class TReadLockGuard {
 public:
  explicit TReadLockGuard(TReadWriteLock& ALock) : FLock(ALock) { FLock.BeginRead(); }
  ~TReadLockGuard() { FLock.EndRead(); }
  TReadLockGuard(const TReadLockGuard&) = delete;
  TReadLockGuard& operator=(const TReadLockGuard&) = delete;

 private:
  TReadWriteLock& FLock;
};

class TWriteLockGuard {
 public:
  explicit TWriteLockGuard(TReadWriteLock& ALock) : FLock(ALock) { FLock.BeginWrite(); }
  ~TWriteLockGuard() { FLock.EndWrite(); }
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
  // Waits up to ATimeoutMs milliseconds (InfiniteWait: no limit).
  TWaitResult WaitFor(std::uint32_t ATimeoutMs = Id_InfiniteWait);

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  const bool FManualReset;
  bool FSignaled;
};

}  // namespace lanvex
