// Lines for one output descriptor (lanvex-serve's standard output), written by a thread of
// their own through a bounded queue, so that the threads that produce them never wait for the
// output. A line that finds the queue full is dropped and counted; once the output takes lines
// again, one notice (on another descriptor) says how many went. A reader that stalls, or a
// pipe nobody reads, so costs access lines, never requests or a stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/Sync.h"

namespace lanvex {

class TLanvexLineQueue {
 public:
  // Queued text, line ends included, beyond which new lines are dropped.
  static constexpr std::size_t Id_DefaultCapacity = 1024 * 1024;
  // Makes the notice for ACount lines dropped since the last one (AGone false), or the one
  // notice that the output failed for good and its lines are dropped from now on (AGone true).
  // Runs on the writer thread, possibly after the queue is gone: it must own what it uses.
  using TDropNotice = std::function<std::string(std::uint64_t ACount, bool AGone)>;

  // Starts the writer thread (SIGPIPE blocked there: an output whose reader has gone fails
  // with EPIPE, and its lines count as dropped, instead of ending the process).
  TLanvexLineQueue(int AOutput, int ANoticeOutput, TDropNotice ADropNotice,
                   std::size_t ACapacity = Id_DefaultCapacity);
  // Stop with no wait, unless Stop ran before.
  ~TLanvexLineQueue();
  TLanvexLineQueue(const TLanvexLineQueue&) = delete;
  TLanvexLineQueue& operator=(const TLanvexLineQueue&) = delete;

  // Any thread; takes the lock only to queue, never waits for the output. False: dropped.
  bool Push(std::string ALine);
  // Lets the writer finish the queue for at most AWaitMs, then ends it. Returns how many lines
  // were left unwritten (0 when everything was written). A writer still blocked in a write to
  // an output nobody reads is left behind: it keeps the state it shares and ends by itself
  // once the write returns, or with the process.
  std::size_t Stop(int AWaitMs);
  // Lines dropped so far because the queue was full or the output was gone.
  std::uint64_t Dropped() const;

 private:
  struct TState {
    mutable TMutex Lock;
    std::condition_variable Changed;
    std::deque<std::string> Lines GUARDED_BY(Lock);
    std::size_t Bytes GUARDED_BY(Lock) = 0;
    std::uint64_t DroppedSinceNotice GUARDED_BY(Lock) = 0;
    std::uint64_t DroppedTotal GUARDED_BY(Lock) = 0;
    std::size_t Writing GUARDED_BY(Lock) = 0;  // lines the writer took and is writing
    bool WriterIdle GUARDED_BY(Lock) = false;  // the writer waits for lines
    bool Stopping GUARDED_BY(Lock) = false;
    bool Ended GUARDED_BY(Lock) = false;
  };
  static void Run(std::shared_ptr<TState> AState, int AOutput, int ANoticeOutput,
                  TDropNotice ADropNotice);

  std::shared_ptr<TState> FState;
  const std::size_t FCapacity;
  std::thread FWriter;
  bool FStopped = false;
};

}  // namespace lanvex
