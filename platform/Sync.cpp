#include "platform/Sync.h"

#include <chrono>

namespace lanvex {

// ---- TReadWriteLock ---------------------------------------------------------------------------

void TReadWriteLock::BeginRead() {
  const std::thread::id LSelf = std::this_thread::get_id();
  TMutexLock LLock(FMutex);
  if (FWriter == LSelf) {
    ++FWriterReads;
    return;
  }
  auto LIt = FReadDepth.find(LSelf);
  if (LIt == FReadDepth.end()) {
    while (FWriter != std::thread::id() || FWaitingWriters != 0) LLock.Wait(FChanged);
    LIt = FReadDepth.emplace(LSelf, 0).first;
  }
  // A nested read is granted at once: waiting for a writer who waits for us would never end.
  ++LIt->second;
  ++FReaderCount;
}

void TReadWriteLock::EndRead() {
  const std::thread::id LSelf = std::this_thread::get_id();
  TMutexGuard LGuard(FMutex);
  if (FWriter == LSelf && FWriterReads > 0) {
    --FWriterReads;
    return;
  }
  const auto LIt = FReadDepth.find(LSelf);
  if (LIt == FReadDepth.end()) throw ELockError(u"Read lock released without being held");
  if (--LIt->second == 0) FReadDepth.erase(LIt);
  if (--FReaderCount == 0) FChanged.notify_all();
}

void TReadWriteLock::BeginWrite() {
  const std::thread::id LSelf = std::this_thread::get_id();
  TMutexLock LLock(FMutex);
  if (FWriter == LSelf) {
    ++FWriteDepth;
    return;
  }
  if (FReadDepth.count(LSelf) != 0) {
    throw ELockError(u"Write lock requested while holding the read lock");
  }
  ++FWaitingWriters;
  while (FWriter != std::thread::id() || FReaderCount != 0) LLock.Wait(FChanged);
  --FWaitingWriters;
  FWriter = LSelf;
  FWriteDepth = 1;
}

void TReadWriteLock::EndWrite() {
  const std::thread::id LSelf = std::this_thread::get_id();
  TMutexGuard LGuard(FMutex);
  if (FWriter != LSelf) throw ELockError(u"Write lock released without being held");
  if (--FWriteDepth > 0) return;
  FWriter = std::thread::id();
  if (FWriterReads > 0) {
    FReadDepth[LSelf] = FWriterReads;
    FReaderCount += FWriterReads;
    FWriterReads = 0;
  }
  FChanged.notify_all();
}

bool TReadWriteLock::IsWriter() const {
  TMutexGuard LGuard(FMutex);
  return FWriter == std::this_thread::get_id();
}

// ---- TEvent -----------------------------------------------------------------------------------

void TEvent::SetEvent() {
  // Notified under the lock: a waiter that returns may destroy the event at once.
  TMutexGuard LGuard(FMutex);
  FSignaled = true;
  if (FManualReset) {
    FChanged.notify_all();
  } else {
    FChanged.notify_one();
  }
}

void TEvent::ResetEvent() {
  TMutexGuard LGuard(FMutex);
  FSignaled = false;
}

TWaitResult TEvent::WaitFor(std::uint32_t ATimeoutMs) {
  TMutexLock LLock(FMutex);
  if (ATimeoutMs == Id_InfiniteWait) {
    while (!FSignaled) LLock.Wait(FChanged);
  } else {
    const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (!FSignaled) {
      if (!LLock.WaitUntil(FChanged, LDeadline) && !FSignaled) return wrTimeout;
    }
  }
  if (!FManualReset) FSignaled = false;
  return wrSignaled;
}

}  // namespace lanvex
