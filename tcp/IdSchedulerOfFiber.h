// TIdSchedulerOfFiber: a scheduler whose yarns are fibers (platform/Fiber) on a fixed set of
// worker threads, each with an epoll set, an inbox for new work and a deadline heap. The task of
// a yarn (a connection's context) runs blocking-style code as with a thread of its own: where
// it would block (a receive, a send into a full socket, a wait with a time-out, a sleep), only
// its fiber waits, and the worker runs the others.
//
// Rules:
// - A yarn is pinned to one worker for its life: every step and event of a connection runs on
//   that thread, in the order a thread of its own would run them (OnConnect, the execute steps,
//   OnDisconnect, OnException).
// - A yarn whose step asks to park (TIdYarn::ParkUntilReadable, the HTTP request loop between
//   kept-alive requests) gives its stack back: the worker keeps only its registration and
//   deadline, and starts a fiber again when bytes arrive, the deadline passes or it is stopped.
// - Stopping a yarn (TerminateYarn) cuts its connection, like the thread scheduler does, and
//   wakes it; from then on its waits end at once: a descriptor that is ready is reported ready,
//   any other wait raises EFiberStopped, a sleep returns.
// - Code on a fiber must not block its thread for long (condition variables, blocking calls of
//   other libraries, waiting for the window's thread): every connection of that worker waits
//   with it. Locks of platform/Sync and TEvent wait as fibers.
//
// Ownership: the scheduler owns its workers; a yarn owns its task and is owned by its worker
// from StartYarn on (by the scheduler before that); ActiveYarns refers to yarns. A yarn ends on
// its worker: it leaves ActiveYarns, reports its failure, frees its task (the context, the
// connection, the socket) on its fiber, and only then counts as ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Fiber.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "thread/IdScheduler.h"

namespace lanvex {

class TIdFiberWorker;
class TIdSchedulerOfFiber;
class TIdYarnOfFiber;

// The work of a stopped yarn waited for something that was not there.
class EFiberStopped : public EFiber {
 public:
  using EFiber::EFiber;
};

// A wait of a fiber on one descriptor, as epoll reports it. The yarn's own connection has one
// for its life (edge-triggered, both directions), and so has a listening task's listening
// socket (edge-triggered, reading, one sleeping worker woken per peer); other descriptors get
// one for one wait.
struct TIdFiberWait {
  TIdYarnOfFiber* Yarn = nullptr;
  int Fd = -1;
  bool OneShot = false;
  bool Fired = false;
};

class TIdYarnOfFiber : public TIdYarn {
 public:
  TIdYarnOfFiber(TIdSchedulerOfFiber* AScheduler, TIdFiberWorker* AWorker, int AListening = -1);
  // Leaves ActiveYarns when it is still listed (a yarn never started).
  ~TIdYarnOfFiber() override;

  bool CanPark() const override { return true; }
  void ParkUntilReadable(std::uint64_t ADeadlineTicks) override;

  TIdFiberWorker* Worker() const { return FWorker; }
  TIdTask* Task() const { return FTask.get(); }
  bool Parked() const { return FParked; }

 private:
  friend class TIdFiberWorker;
  friend class TIdSchedulerOfFiber;

  // ysStarting: registered, waiting for the first look at epoll, which tells what the new
  // socket holds in the same system call for every connection that came meanwhile.
  enum TState { ysNew, ysPosted, ysStarting, ysRunnable, ysRunning, ysWaiting, ysParked };

  static void Body(void* AYarn);
  // On the fiber: the task's steps, in the order TIdThreadWithTask runs them, then the end of
  // the yarn's work; returns early with FParked set when the yarn parks.
  void RunSteps();
  void RunCycle(TIdTask* ATask, bool AContinuing);
  // On the yarn's worker: frees the task (a listening socket leaves the epoll set first).
  void FreeTask();
  // Leaves ActiveYarns (once).
  void Release();
  bool StopRequested() const { return FStopRequested.load(std::memory_order_acquire); }

  TIdSchedulerOfFiber* FScheduler;
  TIdFiberWorker* FWorker;
  std::unique_ptr<TIdTask> FTask;
  std::unique_ptr<TFiber> FFiber;    // none while new, posted or parked
  TState FState = ysNew;             // the worker's
  std::atomic<bool> FPosted{false};  // StartYarn has handed it to its worker
  bool FListed = true;               // in ActiveYarns
  bool FQueued = false;              // in the worker's run queue
  std::atomic<bool> FStopRequested{false};
  bool FStopHandled = false;
  // The listening socket of a listening task (-1: none), followed from its start.
  const int FListening;
  // The connection's socket, or the listening socket, followed for the yarn's life (-1: none).
  TIdFiberWait FOwn;
  TFiberReadiness FOwnIn = frUnknown;
  TFiberReadiness FOwnOut = frUnknown;
  // The peer's end or an error was seen: it stays readable (writable) for good, and no further
  // edge will say so, however little a receive returned.
  bool FOwnInEnded = false;
  bool FOwnOutEnded = false;
  // The wait the fiber is in (none: sleeping or not waiting) and for which events.
  TIdFiberWait* FWaitingOn = nullptr;
  short FWaitEvents = 0;
  bool FTimedOut = false;
  bool FWokenByStop = false;
  // Parking: asked by the step, done after it; the deadline it carries.
  bool FParkRequested = false;
  bool FParked = false;
  bool FParkExpired = false;
  std::uint64_t FParkDeadline = 0;
  // The worker's deadline heap and live list.
  std::uint64_t FDeadline = 0;
  std::size_t FHeapIndex = SIZE_MAX;
  std::size_t FLiveIndex = SIZE_MAX;
};

// One worker thread: runs the fibers of its yarns and is their host.
class TIdFiberWorker final : public TThread, public TFiberHost {
 public:
  // Raises EThread or EFiber when the thread, its epoll set or its wake-up descriptor cannot
  // be made.
  TIdFiberWorker(TIdSchedulerOfFiber* AScheduler, const String& AName, std::size_t AStackSize);
  // Asks the loop to end (it ends once no yarn of it is left) and joins it.
  ~TIdFiberWorker() override;

  // Any thread: runs AYarn's task on this worker (at once, without the inbox, when called on
  // this worker).
  void Post(TIdYarnOfFiber* AYarn);
  // The worker whose thread calls, or nullptr.
  static TIdFiberWorker* Current();
  // Any thread: AYarn (listed, so alive) is to stop; the worker wakes it.
  void PostStop(TIdYarnOfFiber* AYarn);
  // Any thread: the loop ends once it has no yarn left.
  void Quit();

  // TFiberHost, on the current fiber of this worker.
  bool WaitDescriptor(int AFd, short AEvents, int ATimeoutMs) override;
  TFiberReadiness DescriptorReadiness(int AFd, short AEvents) override;
  void SetDescriptorReadiness(int AFd, short AEvents, TFiberReadiness AReadiness) override;
  void ForgetDescriptor(int AFd) override;
  void Sleep(std::uint32_t AMilliseconds) override;
  void Yield() override;

  // On the worker: whether other fibers wait for their turn.
  bool OthersReady() const { return !FRunQueue.empty(); }

 protected:
  void Execute() override;

 private:
  friend class TIdYarnOfFiber;
  friend class TIdSchedulerOfFiber;

  void Wake();
  void DrainInbox();
  // On the worker: a yarn posted to it joins its live list and starts.
  void Adopt(TIdYarnOfFiber* AYarn);
  void HandleStops();
  void RunReady();
  void RunYarn(TIdYarnOfFiber* AYarn);
  void Schedule(TIdYarnOfFiber* AYarn);
  void Dispatch(TIdFiberWait* AWait, std::uint32_t AEvents);
  void ExpireDeadlines();
  // Follows the yarn's connection in the epoll set; false when it has none or it cannot be.
  bool Register(TIdYarnOfFiber* AYarn);
  // Follows a listening task's socket; when it cannot, the task's waits look as any other's.
  void FollowListening(TIdYarnOfFiber* AYarn);
  // Takes the listening socket out of the epoll set: a closed descriptor would stay there
  // while a duplicate of it lives.
  void UnfollowListening(TIdYarnOfFiber* AYarn);
  void EndYarn(TIdYarnOfFiber* AYarn);
  // Suspends the current yarn until it is scheduled again.
  void SuspendCurrent(TIdYarnOfFiber::TState AState);
  // After a stop: a ready descriptor is reported ready, any other wait raises EFiberStopped.
  bool WaitAfterStop(int AFd, short AEvents);
  // A descriptor epoll cannot follow here: looked at again in short sleeps.
  bool WaitInSteps(int AFd, short AEvents, int ATimeoutMs);

  void HeapPush(TIdYarnOfFiber* AYarn, std::uint64_t ADeadline);
  void HeapRemove(TIdYarnOfFiber* AYarn);
  void HeapUp(std::size_t AIndex);
  void HeapDown(std::size_t AIndex);
  void HeapSwap(std::size_t A, std::size_t B);

  TIdSchedulerOfFiber* FScheduler;
  int FEpoll = -1;
  int FWakeFd = -1;
  TIdFiberWait FWakeWait;  // marks the wake-up descriptor's events
  // Yarns acquired on this worker and not yet freed: where a new connection goes.
  std::atomic<int> FYarns{0};
  TFiberStackPool FStacks;
  TMutex FInboxLock;
  std::vector<TIdYarnOfFiber*> FInbox GUARDED_BY(FInboxLock);
  std::atomic<int> FInboxCount{0};
  std::atomic<bool> FStopsPending{false};
  std::atomic<bool> FSleeping{false};
  std::atomic<bool> FQuit{false};
  // Touched only by the worker thread:
  std::vector<TIdYarnOfFiber*> FRunQueue;
  std::vector<TIdYarnOfFiber*> FRunning;  // the pass being run
  std::vector<TIdYarnOfFiber*> FHeap;
  std::vector<TIdYarnOfFiber*> FLive;  // every yarn posted to this worker, until it ends
  TIdYarnOfFiber* FCurrent = nullptr;
};

class TIdSchedulerOfFiber : public TIdScheduler {
 protected:
  using TIdScheduler::TIdScheduler;
  ~TIdSchedulerOfFiber() override;

 public:
  String ClassName() const override { return u"TIdSchedulerOfFiber"; }
  // Ends every yarn and the workers before the object goes.
  void BeforeDestruction() override;

  // Starts the workers (they also start with the first yarn).
  void Init() override;
  // A new yarn, listed in ActiveYarns. Asked on a worker of this scheduler (a listening task),
  // it stays on that worker, with no hand-over, unless that worker holds clearly more yarns
  // than the least busy one: then it goes there (a burst accepted by one worker would
  // otherwise stay on it for good). Asked elsewhere: the next worker, round robin.
  TIdYarn* AcquireYarn() override;
  void StartYarn(TIdYarn* AYarn, std::unique_ptr<TIdTask> ATask) override;
  // A yarn never started is freed at once; any other is stopped on its worker, which cuts its
  // connection there (see the top of this file).
  void TerminateYarn(TIdYarn* AYarn) override;
  // Terminates every yarn, waits (on a condition, not in polls) until none is left, then ends
  // the workers; the next yarn starts them again.
  void TerminateAllYarns() override;

  // Worker threads; 0 (the default) is one per processor. Set while no yarn is live.
  int WorkerCount() const { return FWorkerCount; }
  void SetWorkerCount(int AValue) { FWorkerCount = AValue; }
  // Bytes of each fiber's stack (sanitizer builds multiply it).
  std::size_t StackSize() const { return FStackSize; }
  void SetStackSize(std::size_t AValue) { FStackSize = AValue; }
  // Whether the workers accept connections themselves (see ListeningWorkers; the default,
  // measured faster than a listener thread handing each connection over); set while the
  // server using the scheduler is not active.
  bool AcceptInWorkers() const { return FAcceptInWorkers; }
  void SetAcceptInWorkers(bool AValue) { FAcceptInWorkers = AValue; }
  int ListeningWorkers() override;
  // Each worker cuts the connections of its own yarns that are stopped: a stop of many is
  // spread over the workers instead of one thread shutting every socket down.
  bool CutsOnItsWorkers() const override { return true; }
  // The yarn follows AListening in its worker's epoll set for its life, so a listening task
  // tries accept first and waits for an edge only after EAGAIN, with no system call of its own.
  TIdYarn* AcquireListeningYarn(int AWorker, int AListening) override;
  // Yarns acquired and not yet ended.
  int LiveYarns();
  // Yarns parked now (waiting for input without a stack), and fiber stacks in use now.
  int ParkedYarns() const { return FParked.load(); }
  int StacksInUse() const { return FStacksInUse.load(); }

 protected:
  void InitializeDefaults() override;
  bool HasEndingWork() REQUIRES(FActiveYarns->CriticalSection()) override;

 private:
  friend class TIdYarnOfFiber;
  friend class TIdFiberWorker;

  // On a worker, when a yarn it ran has been freed.
  void YarnEnded();
  void StartWorkers() REQUIRES(FLock);
  // The worker for a yarn acquired on AHere (nullptr: not on a worker of this scheduler).
  TIdFiberWorker* WorkerForNewYarn(TIdFiberWorker* AHere) REQUIRES(FLock);
  void StopWorkers();

  int FWorkerCount = 0;
  std::size_t FStackSize = 0;
  bool FAcceptInWorkers = true;
  TMutex FLock;
  std::condition_variable FEnded;
  int FLive GUARDED_BY(FLock) = 0;
  std::vector<std::unique_ptr<TIdFiberWorker>> FWorkers GUARDED_BY(FLock);
  std::atomic<std::size_t> FNextWorker{0};
  std::atomic<int> FParked{0};
  std::atomic<int> FStacksInUse{0};
};

}  // namespace lanvex
