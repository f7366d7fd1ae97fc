#include "app/LanvexLineQueue.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace lanvex {

namespace {

// Lines written in one go at most, in bytes (a single line may be longer).
constexpr std::size_t Id_WriteBatch = 64 * 1024;
// After a write the writer lets lines gather this long before it looks again: under load one
// write and no wake-up serve many requests, instead of a wake-up (a futex call) per line.
constexpr int Id_GatherMs = 10;

// Writes all of AText; false when the output failed (gone, or an error that stays).
bool WriteAll(int AOutput, const std::string& AText) {
  std::size_t LDone = 0;
  while (LDone < AText.size()) {
    const ssize_t LWritten = ::write(AOutput, AText.data() + LDone, AText.size() - LDone);
    if (LWritten > 0) {
      LDone += static_cast<std::size_t>(LWritten);
    } else if (LWritten < 0 && errno == EINTR) {
      continue;
    } else if (LWritten < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone else made the output non-blocking: wait for room as a blocking write would.
      pollfd LWait{AOutput, POLLOUT, 0};
      ::poll(&LWait, 1, -1);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

TLanvexLineQueue::TLanvexLineQueue(int AOutput, int ANoticeOutput, TDropNotice ADropNotice,
                                   std::size_t ACapacity)
    : FState(std::make_shared<TState>()), FCapacity(ACapacity) {
  FWriter =
      std::thread(&TLanvexLineQueue::Run, FState, AOutput, ANoticeOutput, std::move(ADropNotice));
}

TLanvexLineQueue::~TLanvexLineQueue() {
  if (!FStopped) Stop(0);
}

bool TLanvexLineQueue::Push(std::string ALine) {
  ALine += '\n';
  bool LWake = false;
  {
    TMutexGuard LGuard(FState->Lock);
    if (FState->Stopping || FState->Bytes + ALine.size() > FCapacity) {
      ++FState->DroppedSinceNotice;
      ++FState->DroppedTotal;
      return false;
    }
    FState->Bytes += ALine.size();
    FState->Lines.push_back(std::move(ALine));
    LWake = FState->WriterIdle;
  }
  // A writer that is busy takes the line with the next batch: no wake-up per line.
  if (LWake) FState->Changed.notify_all();
  return true;
}

std::uint64_t TLanvexLineQueue::Dropped() const {
  TMutexGuard LGuard(FState->Lock);
  return FState->DroppedTotal;
}

std::size_t TLanvexLineQueue::Stop(int AWaitMs) {
  if (FStopped) return 0;
  FStopped = true;
  const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AWaitMs);
  std::size_t LLost = 0;
  bool LEnded = false;
  {
    TMutexLock LLock(FState->Lock);
    FState->Stopping = true;
    FState->Changed.notify_all();
    while (!FState->Ended) {
      if (!LLock.WaitUntil(FState->Changed, LDeadline) &&
          std::chrono::steady_clock::now() >= LDeadline) {
        break;
      }
    }
    LEnded = FState->Ended;
    // What no notice has told of: lines still queued or being written, and lines dropped
    // since the last notice.
    LLost = FState->Lines.size() + FState->Writing +
            static_cast<std::size_t>(FState->DroppedSinceNotice);
    if (!LEnded) {
      // The writer is stuck in a write: what is queued will not be written by anyone now.
      FState->Bytes = 0;
      FState->Lines.clear();
    }
  }
  if (LEnded) {
    FWriter.join();
  } else {
    FWriter.detach();
  }
  return LLost;
}

void TLanvexLineQueue::Run(std::shared_ptr<TState> AState, int AOutput, int ANoticeOutput,
                           TDropNotice ADropNotice) {
  sigset_t LPipe;
  sigemptyset(&LPipe);
  sigaddset(&LPipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &LPipe, nullptr);
  bool LGone = false;
  bool LWrote = false;
  std::string LBatch;
  for (;;) {
    LBatch.clear();
    std::size_t LLines = 0;
    std::uint64_t LDropped = 0;
    {
      TMutexLock LLock(AState->Lock);
      AState->Writing = 0;
      if (LWrote) {
        // Not idle meanwhile, so producers do not wake it; a stop does.
        const auto LUntil =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(Id_GatherMs);
        while (!AState->Stopping && AState->Bytes < Id_WriteBatch &&
               LLock.WaitUntil(AState->Changed, LUntil)) {
        }
      }
      LWrote = true;
      while (AState->Lines.empty() && !AState->Stopping) {
        AState->WriterIdle = true;
        LLock.Wait(AState->Changed);
        AState->WriterIdle = false;
      }
      if (AState->Lines.empty()) {
        AState->Ended = true;
        AState->Changed.notify_all();
        return;
      }
      // What is queued leaves in one write, up to Id_WriteBatch bytes.
      while (!AState->Lines.empty() &&
             (LBatch.empty() || LBatch.size() + AState->Lines.front().size() <= Id_WriteBatch)) {
        LBatch += AState->Lines.front();
        AState->Bytes -= AState->Lines.front().size();
        AState->Lines.pop_front();
        ++LLines;
      }
      AState->Writing = LLines;
      LDropped = std::exchange(AState->DroppedSinceNotice, 0);
    }
    // The drop notice comes before the first lines written after the gap.
    const bool LWasGone = LGone;
    if (!LGone && LDropped > 0 && ADropNotice) {
      WriteAll(ANoticeOutput, ADropNotice(LDropped, false) + "\n");
    }
    if (!LGone && WriteAll(AOutput, LBatch)) continue;
    if (!LGone) {
      LGone = true;
      if (ADropNotice) WriteAll(ANoticeOutput, ADropNotice(0, true) + "\n");
    }
    TMutexGuard LGuard(AState->Lock);
    // Once the output is gone, drops are no longer told as they happen: Stop counts them.
    AState->DroppedSinceNotice += LLines + (LWasGone ? LDropped : 0);
    AState->DroppedTotal += LLines;
  }
}

}  // namespace lanvex
