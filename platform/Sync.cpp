/*
 * Implements the out-of-line parts of the locks and event declared in Sync.h. Contended TMutex
 * acquisition and TMutexLock::WaitOrYield both use FHolderThread to tell whether a fiber of the
 * calling thread holds the mutex; if so, the caller yields instead of blocking its thread.
 * TReadWriteLock keeps all of its state under its own TMutex and wakes waiters through FChanged
 * whenever the last reader or writer leaves. TEvent waits on a condition variable on a plain
 * thread, and polls through the fiber's host when called on a fiber.
 */
#include "platform/Sync.h"

#include <algorithm>
#include <chrono>

namespace lanvex {

// ---- TMutex -----------------------------------------------------------------------------------

void TMutex::LockContended(std::mutex& AMutex, const std::atomic<TExecutionId>& AHolderThread) {
  if (CurrentFiber() != nullptr) {
    // A holder on this thread is a fiber switched out with the lock: only running the others
    // lets it release. A holder elsewhere releases without us, and no fiber of this thread can
    // take the lock before this one yields, so blocking the thread then is safe.
    while (AHolderThread.load(std::memory_order_relaxed) == CurrentThreadIdentity()) {
      FiberYield();
      if (AMutex.try_lock()) return;
    }
  }
  // Reached on a plain thread, or once the holder is on another thread or gone, so blocking cannot
  // stall this thread's holder.
  AMutex.lock();
}

void TMutexLock::WaitOrYield(std::condition_variable& ACondition) {
  if (CurrentFiber() == nullptr) {
    ACondition.wait(FLock);
    return;
  }
  // The holder mark is cleared before unlocking, so it never names this thread while the mutex is
  // free or held by a sibling fiber.
  FHolderThread.store(0, std::memory_order_relaxed);
  FLock.unlock();
  FiberYield();
  if (!FLock.try_lock()) {
    TMutex::LockContended(*FLock.mutex(), FHolderThread);
    // LockContended locked the raw mutex, so ownership is handed back to FLock and its destructor
    // unlocks it.
    FLock = std::unique_lock<std::mutex>(*FLock.release(), std::adopt_lock);
  }
  FHolderThread.store(CurrentThreadIdentity(), std::memory_order_relaxed);
}

// ---- TReadWriteLock ---------------------------------------------------------------------------

void TReadWriteLock::BeginRead() {
  const TExecutionId LSelf = CurrentExecutionId();
  TMutexLock LLock(FMutex);
  NoteLockTaken();
  // The writer's own reads go into FWriterReads and never into FReaderCount, so they cannot keep
  // its own write side waiting.
  if (FWriter == LSelf) {
    ++FWriterReads;
    return;
  }
  auto LIt = FReadDepth.find(LSelf);
  if (LIt == FReadDepth.end()) {
    while (FWriter != 0 || FWaitingWriters != 0) LLock.WaitOrYield(FChanged);
    LIt = FReadDepth.emplace(LSelf, 0).first;
  }
  // A nested read is granted at once: waiting for a writer who waits for us would never end.
  ++LIt->second;
  // FReaderCount counts holds, not threads: a thread that reads twice adds 2.
  ++FReaderCount;
}

void TReadWriteLock::EndRead() {
  const TExecutionId LSelf = CurrentExecutionId();
  TMutexGuard LGuard(FMutex);
  if (FWriter == LSelf && FWriterReads > 0) {
    --FWriterReads;
    NoteLockReleased();
    return;
  }
  const auto LIt = FReadDepth.find(LSelf);
  // Misuse throws before NoteLockReleased, so the fiber's hold count stays as it was.
  if (LIt == FReadDepth.end()) throw ELockError(u"Read lock released without being held");
  NoteLockReleased();
  if (--LIt->second == 0) FReadDepth.erase(LIt);
  // Only the last read hold wakes anyone, because only then can a writer enter.
  if (--FReaderCount == 0) FChanged.notify_all();
}

void TReadWriteLock::BeginWrite() {
  const TExecutionId LSelf = CurrentExecutionId();
  TMutexLock LLock(FMutex);
  if (FWriter == LSelf) {
    ++FWriteDepth;
    NoteLockTaken();
    return;
  }
  if (FReadDepth.count(LSelf) != 0) {
    throw ELockError(u"Write lock requested while holding the read lock");
  }
  // Raised before waiting, so BeginRead holds back readers that do not hold the lock yet while
  // this writer waits.
  ++FWaitingWriters;
  while (FWriter != 0 || FReaderCount != 0) LLock.WaitOrYield(FChanged);
  --FWaitingWriters;
  FWriter = LSelf;
  FWriteDepth = 1;
  NoteLockTaken();
}

void TReadWriteLock::EndWrite() {
  const TExecutionId LSelf = CurrentExecutionId();
  TMutexGuard LGuard(FMutex);
  if (FWriter != LSelf) throw ELockError(u"Write lock released without being held");
  NoteLockReleased();
  // A nested write release wakes nobody, because the lock is still held.
  if (--FWriteDepth > 0) return;
  FWriter = 0;
  // Example: a writer holding 1 write and 2 reads ends its write; it then has FReadDepth of 2,
  // FReaderCount grows by 2, and it holds off writers like any reader.
  if (FWriterReads > 0) {
    FReadDepth[LSelf] = FWriterReads;
    FReaderCount += FWriterReads;
    FWriterReads = 0;
  }
  FChanged.notify_all();
}

bool TReadWriteLock::IsWriter() const {
  TMutexGuard LGuard(FMutex);
  return FWriter == CurrentExecutionId();
}

// ---- TEvent -----------------------------------------------------------------------------------

void TEvent::SetEvent() {
  // Notified under the lock: a waiter that returns may destroy the event at once.
  TMutexGuard LGuard(FMutex);
  FSignaled = true;
  if (FManualReset) {
    FChanged.notify_all();
  } else {
    // An auto-reset event is consumed by one waiter, so waking more would only send the others
    // back to sleep.
    FChanged.notify_one();
  }
}

void TEvent::ResetEvent() {
  TMutexGuard LGuard(FMutex);
  FSignaled = false;
}

TWaitResult TEvent::WaitFor(std::uint32_t ATimeoutMs) {
  if (TFiber* LFiber = CurrentFiber()) return WaitOnFiber(*LFiber, ATimeoutMs);
  TMutexLock LLock(FMutex);
  if (ATimeoutMs == Id_InfiniteWait) {
    while (!FSignaled) LLock.Wait(FChanged);
  } else {
    const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (!FSignaled) {
      // FSignaled is checked again because the event may have been set just as the deadline
      // passed.
      if (!LLock.WaitUntil(FChanged, LDeadline) && !FSignaled) return wrTimeout;
    }
  }
  if (!FManualReset) FSignaled = false;
  return wrSignaled;
}

TWaitResult TEvent::WaitOnFiber(TFiber& AFiber, std::uint32_t ATimeoutMs) {
  // With Id_InfiniteWait this deadline is computed but never read.
  const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  for (;;) {
    {
      TMutexGuard LGuard(FMutex);
      if (FSignaled) {
        if (!FManualReset) FSignaled = false;
        return wrSignaled;
      }
    }
    std::uint32_t LStep = Id_FiberPollMs;
    if (ATimeoutMs != Id_InfiniteWait) {
      const auto LLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
          LDeadline - std::chrono::steady_clock::now());
      if (LLeft.count() <= 0) return wrTimeout;
      // The step is clipped to the time left; with 1 ms left, the fiber sleeps 1 ms, not 2.
      LStep = static_cast<std::uint32_t>(std::min<std::int64_t>(LStep, LLeft.count()));
    }
    // FMutex is already released at this point, so SetEvent from another fiber on this thread can
    // run during the sleep.
    AFiber.Host()->Sleep(LStep);
  }
}

}  // namespace lanvex
