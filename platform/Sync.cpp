#include "platform/Sync.h"

#include <chrono>

namespace lanvex {

// ---- TReadWriteLock ---------------------------------------------------------------------------

void TReadWriteLock::BeginRead() {
  const std::thread::id LSelf = std::this_thread::get_id();
  std::unique_lock<std::mutex> LLock(FMutex);
  if (FWriter == LSelf) {
    ++FWriterReads;
    return;
  }
  auto LIt = FReadDepth.find(LSelf);
  if (LIt == FReadDepth.end()) {
    FChanged.wait(LLock, [this] { return FWriter == std::thread::id() && FWaitingWriters == 0; });
    LIt = FReadDepth.emplace(LSelf, 0).first;
  }
  // A nested read is granted at once: waiting for a writer who waits for us would never end.
  ++LIt->second;
  ++FReaderCount;
}

void TReadWriteLock::EndRead() {
  const std::thread::id LSelf = std::this_thread::get_id();
  std::lock_guard<std::mutex> LLock(FMutex);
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
  std::unique_lock<std::mutex> LLock(FMutex);
  if (FWriter == LSelf) {
    ++FWriteDepth;
    return;
  }
  if (FReadDepth.count(LSelf) != 0) {
    throw ELockError(u"Write lock requested while holding the read lock");
  }
  ++FWaitingWriters;
  FChanged.wait(LLock, [this] { return FWriter == std::thread::id() && FReaderCount == 0; });
  --FWaitingWriters;
  FWriter = LSelf;
  FWriteDepth = 1;
}

void TReadWriteLock::EndWrite() {
  const std::thread::id LSelf = std::this_thread::get_id();
  std::lock_guard<std::mutex> LLock(FMutex);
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
  std::lock_guard<std::mutex> LLock(FMutex);
  return FWriter == std::this_thread::get_id();
}

// ---- TEvent -----------------------------------------------------------------------------------

void TEvent::SetEvent() {
  // Notified under the lock: a waiter that returns may destroy the event at once.
  std::lock_guard<std::mutex> LLock(FMutex);
  FSignaled = true;
  if (FManualReset) {
    FChanged.notify_all();
  } else {
    FChanged.notify_one();
  }
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> LLock(FMutex);
  FSignaled = false;
}

TWaitResult TEvent::WaitFor(std::uint32_t ATimeoutMs) {
  std::unique_lock<std::mutex> LLock(FMutex);
  const auto LSignaled = [this] { return FSignaled; };
  if (ATimeoutMs == Id_InfiniteWait) {
    FChanged.wait(LLock, LSignaled);
  } else if (!FChanged.wait_for(LLock, std::chrono::milliseconds(ATimeoutMs), LSignaled)) {
    return wrTimeout;
  }
  if (!FManualReset) FSignaled = false;
  return wrSignaled;
}

}  // namespace lanvex
