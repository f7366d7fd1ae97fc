#include "platform/Sync.h"

#include <chrono>

namespace lanvex {

// ---- TReadWriteLock ---------------------------------------------------------------------------

void TReadWriteLock::BeginRead() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(FMutex);
  if (FWriter == self) {
    ++FWriterReads;
    return;
  }
  auto it = FReadDepth.find(self);
  if (it == FReadDepth.end()) {
    FChanged.wait(lock, [this] { return FWriter == std::thread::id() && FWaitingWriters == 0; });
    it = FReadDepth.emplace(self, 0).first;
  }
  // A nested read is granted at once: waiting for a writer who waits for us would never end.
  ++it->second;
  ++FReaderCount;
}

void TReadWriteLock::EndRead() {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(FMutex);
  if (FWriter == self && FWriterReads > 0) {
    --FWriterReads;
    return;
  }
  const auto it = FReadDepth.find(self);
  if (it == FReadDepth.end()) throw ELockError(u"Read lock released without being held");
  if (--it->second == 0) FReadDepth.erase(it);
  if (--FReaderCount == 0) FChanged.notify_all();
}

void TReadWriteLock::BeginWrite() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(FMutex);
  if (FWriter == self) {
    ++FWriteDepth;
    return;
  }
  if (FReadDepth.count(self) != 0) {
    throw ELockError(u"Write lock requested while holding the read lock");
  }
  ++FWaitingWriters;
  FChanged.wait(lock, [this] { return FWriter == std::thread::id() && FReaderCount == 0; });
  --FWaitingWriters;
  FWriter = self;
  FWriteDepth = 1;
}

void TReadWriteLock::EndWrite() {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(FMutex);
  if (FWriter != self) throw ELockError(u"Write lock released without being held");
  if (--FWriteDepth > 0) return;
  FWriter = std::thread::id();
  if (FWriterReads > 0) {
    FReadDepth[self] = FWriterReads;
    FReaderCount += FWriterReads;
    FWriterReads = 0;
  }
  FChanged.notify_all();
}

bool TReadWriteLock::IsWriter() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FWriter == std::this_thread::get_id();
}

// ---- TEvent -----------------------------------------------------------------------------------

void TEvent::SetEvent() {
  // Notified under the lock: a waiter that returns may destroy the event at once.
  std::lock_guard<std::mutex> lock(FMutex);
  FSignaled = true;
  if (FManualReset) {
    FChanged.notify_all();
  } else {
    FChanged.notify_one();
  }
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> lock(FMutex);
  FSignaled = false;
}

TWaitResult TEvent::WaitFor(std::uint32_t ATimeoutMs) {
  std::unique_lock<std::mutex> lock(FMutex);
  const auto signaled = [this] { return FSignaled; };
  if (ATimeoutMs == InfiniteWait) {
    FChanged.wait(lock, signaled);
  } else if (!FChanged.wait_for(lock, std::chrono::milliseconds(ATimeoutMs), signaled)) {
    return wrTimeout;
  }
  if (!FManualReset) FSignaled = false;
  return wrSignaled;
}

}  // namespace lanvex
