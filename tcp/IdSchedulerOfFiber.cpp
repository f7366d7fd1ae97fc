#include "tcp/IdSchedulerOfFiber.h"

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "base/IdGlobal.h"
#include "stack/IdSocketHandle.h"
#include "tcp/IdContext.h"
#include "tcp/IdSchedulerOfThread.h"

namespace lanvex {

namespace {

// Events taken from epoll per wait.
constexpr int Id_EpollBatch = 256;
// A connection's socket is followed for both directions, edge-triggered: each edge says "may be
// ready" once, until a call finds it empty again.
constexpr std::uint32_t Id_OwnEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
// A listening socket is followed by the listening task of every worker: exclusive, a peer
// wakes one worker that sleeps in epoll_wait instead of all of them (the busy ones only find
// the edge at their next look). A shutdown still wakes every one.
constexpr std::uint32_t Id_ListeningEvents = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
// How often a wait on a descriptor epoll cannot follow looks again.
constexpr std::uint32_t Id_UnfollowedPollMs = 5;

constexpr std::uint32_t Id_InEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t Id_OutEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;

int ProcessorCount() {
  const long LCount = ::sysconf(_SC_NPROCESSORS_ONLN);
  return LCount > 0 ? static_cast<int>(LCount) : 1;
}

String SystemError(const char16_t* AWhat) {
  return String(AWhat) + u": " + Utf8ToString(std::strerror(errno));
}

// A descriptor's readiness for AEvents now, without waiting.
bool ReadyNow(int AFd, short AEvents) {
  pollfd LFd{AFd, AEvents, 0};
  int LResult;
  do {
    LResult = ::poll(&LFd, 1, 0);
  } while (LResult < 0 && errno == EINTR);
  return LResult > 0 && (LFd.revents & (AEvents | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The worker whose thread runs here (none on other threads).
thread_local TIdFiberWorker* GCurrentWorker = nullptr;

}  // namespace

// --- TIdYarnOfFiber ----------------------------------------------------------------------------

TIdYarnOfFiber::TIdYarnOfFiber(TIdSchedulerOfFiber* AScheduler, TIdFiberWorker* AWorker,
                               int AListening)
    : FScheduler(AScheduler), FWorker(AWorker), FListening(AListening) {
  FOwn.Yarn = this;
  FWorker->FYarns.fetch_add(1, std::memory_order_relaxed);
}

TIdYarnOfFiber::~TIdYarnOfFiber() {
  FWorker->FYarns.fetch_sub(1, std::memory_order_relaxed);
  try {
    Release();
  } catch (...) {
    // A destructor never throws; the list only refers to the yarn.
  }
}

void TIdYarnOfFiber::Release() {
  if (!FListed) return;
  FListed = false;
  FScheduler->ReleaseYarn(this);
}

void TIdYarnOfFiber::ParkUntilReadable(std::uint64_t ADeadlineTicks) {
  FParkRequested = true;
  FParkDeadline = ADeadlineTicks;
}

void TIdYarnOfFiber::Body(void* AYarn) {
  static_cast<TIdYarnOfFiber*>(AYarn)->RunSteps();
}

void TIdYarnOfFiber::RunSteps() {
  TIdTask* LTask = FTask.get();
  const bool LContinuing = std::exchange(FParked, false);
  // The order of a worker thread's end: the yarn leaves the list, then the failure is
  // reported; nothing escapes.
  const auto LReport = [this, LTask](const Exception& AFailure) {
    Release();
    try {
      LTask->DoException(AFailure);
    } catch (...) {
      // An OnException handler that fails has nobody left to report to.
    }
  };
  try {
    RunCycle(LTask, LContinuing);
    if (FParked) return;
    Release();
  } catch (const Exception& E) {
    LReport(E);
  } catch (const std::exception& E) {
    // Memory exhaustion and the standard library's failures end the work like any other.
    LReport(Exception(Utf8ToString(E.what())));
  } catch (...) {
    LReport(Exception(u"Unknown failure"));
  }
  // On the fiber, as its own thread would: the connection and its socket go here.
  FreeTask();
}

void TIdYarnOfFiber::FreeTask() {
  // Before the task's end lets the server close the listening socket.
  if (FListening >= 0) FWorker->UnfollowListening(this);
  try {
    FTask.reset();
  } catch (...) {
    // The task's destructor never throws; nothing to report if it did.
  }
}

// DoAfterRun's failure replaces the one in flight, as in a thread's run cycle (TIdThread).
void TIdYarnOfFiber::RunCycle(TIdTask* ATask, bool AContinuing) {
  // Stopped before its first step: it runs none, as a thread stopped before its first cycle.
  if (!AContinuing && StopRequested()) return;
  try {
    if (!AContinuing) ATask->DoBeforeRun();
    // A parked yarn resumes inside its run: its next step is the wait it parked for, which a
    // thread would have been blocked in when stopped, so it runs whatever.
    bool LStepDue = AContinuing;
    for (;;) {
      if (!LStepDue && StopRequested()) break;
      LStepDue = false;
      FParkRequested = false;
      if (!ATask->DoRun()) break;
      if (FParkRequested && FOwn.Fd >= 0 && FOwnIn == frNotReady && !StopRequested()) {
        FParked = true;
        return;
      }
      // A connection whose input is always there must not keep the others waiting.
      if (FWorker->OthersReady()) FWorker->Yield();
    }
  } catch (...) {
    ATask->DoAfterRun();
    throw;
  }
  ATask->DoAfterRun();
}

// --- TIdFiberWorker ----------------------------------------------------------------------------

TIdFiberWorker::TIdFiberWorker(TIdSchedulerOfFiber* AScheduler, const String& AName,
                               std::size_t AStackSize)
    : TThread(true, Id_WorkerThreadStackSize), FScheduler(AScheduler), FStacks(AStackSize) {
  FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (FEpoll < 0) throw EFiber(SystemError(u"No epoll set for a fiber worker"));
  FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FWakeFd < 0) {
    const String LError = SystemError(u"No wake-up descriptor for a fiber worker");
    ::close(FEpoll);
    throw EFiber(LError);
  }
  epoll_event LEvent{};
  LEvent.events = EPOLLIN;
  LEvent.data.ptr = &FWakeWait;
  ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWakeFd, &LEvent);
  SetName(AName);
  Start();
}

TIdFiberWorker::~TIdFiberWorker() {
  Quit();
  try {
    WaitFor();
  } catch (...) {
    // Never started; the base destructor deals with the thread.
  }
  ::close(FWakeFd);
  ::close(FEpoll);
}

TIdFiberWorker* TIdFiberWorker::Current() {
  return GCurrentWorker;
}

void TIdFiberWorker::Post(TIdYarnOfFiber* AYarn) {
  if (GCurrentWorker == this) {
    Adopt(AYarn);
    return;
  }
  {
    // Counted under the lock with the push: counted after it, a drain in between would count
    // it off first, and the count would read 0 with this yarn still in the inbox.
    TMutexGuard LGuard(FInboxLock);
    FInbox.push_back(AYarn);
    FInboxCount.fetch_add(1);
  }
  if (FSleeping.load()) Wake();
}

void TIdFiberWorker::PostStop(TIdYarnOfFiber* AYarn) {
  AYarn->FStopRequested.store(true, std::memory_order_release);
  FStopsPending.store(true);
  if (FSleeping.load()) Wake();
}

void TIdFiberWorker::Quit() {
  FQuit.store(true);
  Wake();
}

void TIdFiberWorker::Wake() {
  const std::uint64_t LOne = 1;
  // A full counter (never in practice) still wakes the worker, so a failed write loses nothing.
  if (::write(FWakeFd, &LOne, sizeof(LOne)) < 0) return;
}

void TIdFiberWorker::Execute() {
  // A send to a peer that has gone must not end the process; the fibers' sends never set a
  // mask of their own (see PlatformFileTransmit).
  sigset_t LPipe;
  sigemptyset(&LPipe);
  sigaddset(&LPipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &LPipe, nullptr);
  GCurrentWorker = this;
  epoll_event LEvents[Id_EpollBatch];
  for (;;) {
    if (FInboxCount.load() > 0) DrainInbox();
    if (FStopsPending.exchange(false)) HandleStops();
    RunReady();
    if (FQuit.load() && FLive.empty() && FInboxCount.load() == 0) break;
    int LTimeout = -1;
    if (!FRunQueue.empty()) {
      LTimeout = 0;
    } else if (!FHeap.empty()) {
      const std::uint64_t LNow = TickCount64();
      const std::uint64_t LDue = FHeap.front()->FDeadline;
      LTimeout = LDue <= LNow ? 0 : static_cast<int>(std::min<std::uint64_t>(LDue - LNow, INT_MAX));
    }
    if (LTimeout != 0) {
      // Whoever posts after this sees it and writes the wake-up descriptor; whoever posted
      // before is seen here.
      FSleeping.store(true);
      if (FInboxCount.load() > 0 || FStopsPending.load() || FQuit.load()) LTimeout = 0;
    }
    const int LCount = ::epoll_wait(FEpoll, LEvents, Id_EpollBatch, LTimeout);
    FSleeping.store(false);
    for (int i = 0; i < LCount; ++i) {
      auto* LWait = static_cast<TIdFiberWait*>(LEvents[i].data.ptr);
      if (LWait == &FWakeWait) {
        // Only empties the counter; the inbox and the flags say what to do.
        std::uint64_t LValue;
        if (::read(FWakeFd, &LValue, sizeof(LValue)) < 0) continue;
        continue;
      }
      Dispatch(LWait, LEvents[i].events);
    }
    if (!FHeap.empty()) ExpireDeadlines();
  }
}

void TIdFiberWorker::DrainInbox() {
  std::vector<TIdYarnOfFiber*> LNew;
  {
    TMutexGuard LGuard(FInboxLock);
    LNew.swap(FInbox);
    FInboxCount.fetch_sub(static_cast<int>(LNew.size()));
  }
  for (TIdYarnOfFiber* LYarn : LNew) Adopt(LYarn);
}

void TIdFiberWorker::Adopt(TIdYarnOfFiber* AYarn) {
  AYarn->FLiveIndex = FLive.size();
  FLive.push_back(AYarn);
  if (AYarn->FListening >= 0) FollowListening(AYarn);
  // A registered socket reports at once (it is writable, and readable when its request came
  // with it): the yarn starts then, knowing without a poll of its own whether bytes wait.
  if (Register(AYarn)) {
    AYarn->FState = TIdYarnOfFiber::ysStarting;
  } else {
    Schedule(AYarn);
  }
}

bool TIdFiberWorker::Register(TIdYarnOfFiber* AYarn) {
  const auto* LContext = dynamic_cast<const TIdContext*>(AYarn->FTask.get());
  const TIdSocketHandle* LBinding = LContext != nullptr ? LContext->Binding() : nullptr;
  if (LBinding == nullptr || !LBinding->HandleAllocated()) return false;
  const int LFd = static_cast<int>(LBinding->Handle());
  epoll_event LEvent{};
  LEvent.events = Id_OwnEvents;
  LEvent.data.ptr = &AYarn->FOwn;
  // Without it the yarn still works: its waits fall back to looking in short sleeps.
  if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, LFd, &LEvent) != 0) return false;
  AYarn->FOwn.Fd = LFd;
  return true;
}

void TIdFiberWorker::FollowListening(TIdYarnOfFiber* AYarn) {
  epoll_event LEvent{};
  LEvent.events = Id_ListeningEvents;
  LEvent.data.ptr = &AYarn->FOwn;
  if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, AYarn->FListening, &LEvent) != 0) {
    // A kernel without exclusive wake-ups: every sleeping worker wakes and one wins the accept.
    LEvent.events = Id_ListeningEvents & ~static_cast<std::uint32_t>(EPOLLEXCLUSIVE);
    if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, AYarn->FListening, &LEvent) != 0) return;
  }
  AYarn->FOwn.Fd = AYarn->FListening;
  // Peers may be queued already, and the edge they made is gone: the first look is an accept.
  AYarn->FOwnIn = frReady;
}

void TIdFiberWorker::UnfollowListening(TIdYarnOfFiber* AYarn) {
  if (AYarn->FOwn.Fd < 0) return;
  ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, AYarn->FOwn.Fd, nullptr);
  AYarn->FOwn.Fd = -1;
  AYarn->FOwnIn = frUnknown;
  AYarn->FOwnInEnded = false;
}

void TIdFiberWorker::HandleStops() {
  for (TIdYarnOfFiber* LYarn : FLive) {
    if (!LYarn->StopRequested() || LYarn->FStopHandled) continue;
    LYarn->FStopHandled = true;
    // As the deactivating thread would: the socket is shut down (its fiber, not running now,
    // is its user and closes it) and the context marked cut, so the connection's own
    // disconnect runs at the end of its run, on its fiber.
    if (auto* LContext = dynamic_cast<TIdContext*>(LYarn->FTask.get())) {
      try {
        LContext->CutConnection();
      } catch (...) {
        // The stop goes on: its waits end at once whatever the socket does.
      }
    }
    if (LYarn->FQueued) continue;
    if (LYarn->FState == TIdYarnOfFiber::ysWaiting) {
      HeapRemove(LYarn);
      LYarn->FWaitingOn = nullptr;
      LYarn->FWokenByStop = true;
      Schedule(LYarn);
    } else if (LYarn->FState == TIdYarnOfFiber::ysParked ||
               LYarn->FState == TIdYarnOfFiber::ysStarting) {
      HeapRemove(LYarn);
      Schedule(LYarn);
    }
  }
}

void TIdFiberWorker::Schedule(TIdYarnOfFiber* AYarn) {
  if (AYarn->FQueued) return;
  AYarn->FQueued = true;
  FRunQueue.push_back(AYarn);
}

void TIdFiberWorker::RunReady() {
  // Only what is ready now; what becomes ready meanwhile runs after the next look at epoll.
  FRunning.swap(FRunQueue);
  for (TIdYarnOfFiber* LYarn : FRunning) {
    LYarn->FQueued = false;
    RunYarn(LYarn);
  }
  FRunning.clear();
}

void TIdFiberWorker::RunYarn(TIdYarnOfFiber* AYarn) {
  if (AYarn->FState == TIdYarnOfFiber::ysParked) {
    FScheduler->FParked.fetch_sub(1, std::memory_order_relaxed);
  }
  if (AYarn->FFiber == nullptr) {
    TFiberStack* LStack;
    try {
      LStack = FStacks.Acquire();
    } catch (const Exception&) {
      // No memory for a stack: the work cannot run. It ends here, on the worker thread.
      AYarn->Release();
      AYarn->FreeTask();
      EndYarn(AYarn);
      return;
    }
    AYarn->FFiber = std::make_unique<TFiber>(*LStack, this, &TIdYarnOfFiber::Body, AYarn,
                                             reinterpret_cast<TExecutionId>(AYarn));
    FScheduler->FStacksInUse.fetch_add(1, std::memory_order_relaxed);
  }
  AYarn->FState = TIdYarnOfFiber::ysRunning;
  FCurrent = AYarn;
  try {
    AYarn->FFiber->Resume();
  } catch (...) {
    // The yarn's body catches everything it runs; nothing else can arrive here.
  }
  FCurrent = nullptr;
  if (!AYarn->FFiber->Finished()) return;
  FStacks.Release(&AYarn->FFiber->Stack());
  AYarn->FFiber.reset();
  FScheduler->FStacksInUse.fetch_sub(1, std::memory_order_relaxed);
  if (AYarn->FParked) {
    AYarn->FState = TIdYarnOfFiber::ysParked;
    FScheduler->FParked.fetch_add(1, std::memory_order_relaxed);
    AYarn->FParkExpired = false;
    if (AYarn->StopRequested()) {
      // Stopped while its step ran: the wait it parked for ends now.
      Schedule(AYarn);
    } else if (AYarn->FParkDeadline != 0) {
      HeapPush(AYarn, AYarn->FParkDeadline);
    }
    return;
  }
  EndYarn(AYarn);
}

void TIdFiberWorker::EndYarn(TIdYarnOfFiber* AYarn) {
  HeapRemove(AYarn);
  // Its socket outlived the task (someone else owns the connection): stop following it.
  if (AYarn->FOwn.Fd >= 0) ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, AYarn->FOwn.Fd, nullptr);
  if (AYarn->FLiveIndex < FLive.size()) {
    FLive[AYarn->FLiveIndex] = FLive.back();
    FLive[AYarn->FLiveIndex]->FLiveIndex = AYarn->FLiveIndex;
    FLive.pop_back();
  }
  delete AYarn;
  FScheduler->YarnEnded();
}

void TIdFiberWorker::Dispatch(TIdFiberWait* AWait, std::uint32_t AEvents) {
  TIdYarnOfFiber* LYarn = AWait->Yarn;
  const bool LIn = (AEvents & Id_InEvents) != 0;
  const bool LOut = (AEvents & Id_OutEvents) != 0;
  if (AWait == &LYarn->FOwn) {
    if (LIn) LYarn->FOwnIn = frReady;
    if (LOut) LYarn->FOwnOut = frReady;
    // A listening socket has no end to keep: only accept's EAGAIN says it is empty (kept as
    // ready for good, a task would try accept again and again without ever waiting).
    if (LYarn->FListening < 0) {
      if ((AEvents & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) LYarn->FOwnInEnded = true;
      if ((AEvents & (EPOLLHUP | EPOLLERR)) != 0) LYarn->FOwnOutEnded = true;
    }
  } else {
    AWait->Fired = true;
  }
  if (LYarn->FQueued) return;
  if (LYarn->FState == TIdYarnOfFiber::ysStarting) {
    Schedule(LYarn);
  } else if (LYarn->FWaitingOn == AWait) {
    const bool LWanted = AWait->OneShot || (LIn && (LYarn->FWaitEvents & POLLIN) != 0) ||
                         (LOut && (LYarn->FWaitEvents & POLLOUT) != 0);
    if (!LWanted) return;
    HeapRemove(LYarn);
    LYarn->FWaitingOn = nullptr;
    Schedule(LYarn);
  } else if (LYarn->FState == TIdYarnOfFiber::ysParked && LIn && AWait == &LYarn->FOwn) {
    HeapRemove(LYarn);
    Schedule(LYarn);
  }
}

void TIdFiberWorker::ExpireDeadlines() {
  const std::uint64_t LNow = TickCount64();
  while (!FHeap.empty() && FHeap.front()->FDeadline <= LNow) {
    TIdYarnOfFiber* LYarn = FHeap.front();
    HeapRemove(LYarn);
    if (LYarn->FQueued) continue;
    if (LYarn->FState == TIdYarnOfFiber::ysParked) {
      LYarn->FParkExpired = true;
      Schedule(LYarn);
    } else if (LYarn->FState == TIdYarnOfFiber::ysWaiting) {
      LYarn->FTimedOut = true;
      LYarn->FWaitingOn = nullptr;
      Schedule(LYarn);
    }
  }
}

void TIdFiberWorker::SuspendCurrent(TIdYarnOfFiber::TState AState) {
  TIdYarnOfFiber* LYarn = FCurrent;
  LYarn->FState = AState;
  LYarn->FFiber->Suspend();
}

bool TIdFiberWorker::WaitDescriptor(int AFd, short AEvents, int ATimeoutMs) {
  CheckNoLocksHeld();
  TIdYarnOfFiber* LYarn = FCurrent;
  if (LYarn->FStopHandled) return WaitAfterStop(AFd, AEvents);
  if (ATimeoutMs == 0) return ReadyNow(AFd, AEvents);
  const bool LOwn = AFd == LYarn->FOwn.Fd;
  TIdFiberWait LOther;
  TIdFiberWait* LWait = &LYarn->FOwn;
  if (LOwn) {
    // The deadline the yarn parked with has passed: this is the wait it would have timed out.
    if (ATimeoutMs > 0 && std::exchange(LYarn->FParkExpired, false)) return false;
    if ((AEvents & POLLIN) != 0 && LYarn->FOwnIn == frReady) return true;
    if ((AEvents & POLLOUT) != 0 && LYarn->FOwnOut == frReady) return true;
  } else {
    LOther.Yarn = LYarn;
    LOther.Fd = AFd;
    LOther.OneShot = true;
    epoll_event LEvent{};
    LEvent.events = EPOLLONESHOT | ((AEvents & POLLIN) != 0 ? EPOLLIN | EPOLLRDHUP : 0u) |
                    ((AEvents & POLLOUT) != 0 ? EPOLLOUT : 0u);
    LEvent.data.ptr = &LOther;
    if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, AFd, &LEvent) != 0) {
      return WaitInSteps(AFd, AEvents, ATimeoutMs);
    }
    LWait = &LOther;
  }
  LYarn->FWaitingOn = LWait;
  LYarn->FWaitEvents = AEvents;
  LYarn->FTimedOut = false;
  LYarn->FWokenByStop = false;
  if (ATimeoutMs > 0) HeapPush(LYarn, TickCount64() + static_cast<std::uint64_t>(ATimeoutMs));
  SuspendCurrent(TIdYarnOfFiber::ysWaiting);
  HeapRemove(LYarn);
  LYarn->FWaitingOn = nullptr;
  if (!LOwn) ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, AFd, nullptr);
  if (std::exchange(LYarn->FWokenByStop, false)) return WaitAfterStop(AFd, AEvents);
  return !std::exchange(LYarn->FTimedOut, false);
}

bool TIdFiberWorker::WaitAfterStop(int AFd, short AEvents) {
  if (ReadyNow(AFd, AEvents)) return true;
  throw EFiberStopped(u"The connection's work is being stopped.");
}

bool TIdFiberWorker::WaitInSteps(int AFd, short AEvents, int ATimeoutMs) {
  const std::uint64_t LStart = TickCount64();
  for (;;) {
    if (ReadyNow(AFd, AEvents)) return true;
    std::uint32_t LStep = Id_UnfollowedPollMs;
    if (ATimeoutMs > 0) {
      const std::uint64_t LSpent = TickCount64() - LStart;
      if (LSpent >= static_cast<std::uint64_t>(ATimeoutMs)) return false;
      LStep = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(LStep, static_cast<std::uint64_t>(ATimeoutMs) - LSpent));
    }
    Sleep(LStep);
    if (FCurrent->FStopHandled) return WaitAfterStop(AFd, AEvents);
  }
}

TFiberReadiness TIdFiberWorker::DescriptorReadiness(int AFd, short AEvents) {
  const TIdYarnOfFiber* LYarn = FCurrent;
  if (LYarn == nullptr || AFd != LYarn->FOwn.Fd) return frUnknown;
  return AEvents == POLLOUT ? LYarn->FOwnOut : LYarn->FOwnIn;
}

void TIdFiberWorker::SetDescriptorReadiness(int AFd, short AEvents, TFiberReadiness AReadiness) {
  TIdYarnOfFiber* LYarn = FCurrent;
  if (LYarn == nullptr || AFd != LYarn->FOwn.Fd) return;
  if (AEvents == POLLOUT) {
    if (!LYarn->FOwnOutEnded) LYarn->FOwnOut = AReadiness;
  } else if (!LYarn->FOwnInEnded) {
    LYarn->FOwnIn = AReadiness;
  }
}

void TIdFiberWorker::ForgetDescriptor(int AFd) {
  TIdYarnOfFiber* LYarn = FCurrent;
  if (LYarn == nullptr || AFd != LYarn->FOwn.Fd) return;
  if (LYarn->FListening >= 0) {
    UnfollowListening(LYarn);
    return;
  }
  // Closing takes it out of the epoll set.
  LYarn->FOwn.Fd = -1;
  LYarn->FOwnIn = frUnknown;
  LYarn->FOwnOut = frUnknown;
  LYarn->FOwnInEnded = false;
  LYarn->FOwnOutEnded = false;
}

void TIdFiberWorker::Sleep(std::uint32_t AMilliseconds) {
  CheckNoLocksHeld();
  TIdYarnOfFiber* LYarn = FCurrent;
  if (LYarn->FStopHandled) return;
  if (AMilliseconds == 0) {
    Yield();
    return;
  }
  LYarn->FWaitingOn = nullptr;
  LYarn->FTimedOut = false;
  LYarn->FWokenByStop = false;
  HeapPush(LYarn, TickCount64() + AMilliseconds);
  SuspendCurrent(TIdYarnOfFiber::ysWaiting);
  HeapRemove(LYarn);
  LYarn->FTimedOut = false;
  LYarn->FWokenByStop = false;
}

void TIdFiberWorker::Yield() {
  TIdYarnOfFiber* LYarn = FCurrent;
  Schedule(LYarn);
  SuspendCurrent(TIdYarnOfFiber::ysRunnable);
}

// --- The deadline heap (a binary min-heap; each yarn knows its place) --------------------------

void TIdFiberWorker::HeapPush(TIdYarnOfFiber* AYarn, std::uint64_t ADeadline) {
  HeapRemove(AYarn);
  AYarn->FDeadline = ADeadline;
  AYarn->FHeapIndex = FHeap.size();
  FHeap.push_back(AYarn);
  HeapUp(AYarn->FHeapIndex);
}

void TIdFiberWorker::HeapRemove(TIdYarnOfFiber* AYarn) {
  const std::size_t LIndex = AYarn->FHeapIndex;
  if (LIndex >= FHeap.size() || FHeap[LIndex] != AYarn) return;
  const std::size_t LLast = FHeap.size() - 1;
  if (LIndex != LLast) HeapSwap(LIndex, LLast);
  FHeap.pop_back();
  AYarn->FHeapIndex = SIZE_MAX;
  if (LIndex < FHeap.size()) {
    HeapDown(LIndex);
    HeapUp(LIndex);
  }
}

void TIdFiberWorker::HeapUp(std::size_t AIndex) {
  while (AIndex > 0) {
    const std::size_t LParent = (AIndex - 1) / 2;
    if (FHeap[LParent]->FDeadline <= FHeap[AIndex]->FDeadline) return;
    HeapSwap(LParent, AIndex);
    AIndex = LParent;
  }
}

void TIdFiberWorker::HeapDown(std::size_t AIndex) {
  for (;;) {
    const std::size_t LLeft = 2 * AIndex + 1;
    const std::size_t LRight = LLeft + 1;
    std::size_t LLeast = AIndex;
    if (LLeft < FHeap.size() && FHeap[LLeft]->FDeadline < FHeap[LLeast]->FDeadline) LLeast = LLeft;
    if (LRight < FHeap.size() && FHeap[LRight]->FDeadline < FHeap[LLeast]->FDeadline) {
      LLeast = LRight;
    }
    if (LLeast == AIndex) return;
    HeapSwap(AIndex, LLeast);
    AIndex = LLeast;
  }
}

void TIdFiberWorker::HeapSwap(std::size_t A, std::size_t B) {
  std::swap(FHeap[A], FHeap[B]);
  FHeap[A]->FHeapIndex = A;
  FHeap[B]->FHeapIndex = B;
}

// --- TIdSchedulerOfFiber -----------------------------------------------------------------------

TIdSchedulerOfFiber::~TIdSchedulerOfFiber() = default;

void TIdSchedulerOfFiber::InitializeDefaults() {
  TIdScheduler::InitializeDefaults();
  FStackSize = Id_WorkerThreadStackSize * Id_SanitizerStackFactor;
}

void TIdSchedulerOfFiber::BeforeDestruction() {
  TerminateAllYarns();
  TIdScheduler::BeforeDestruction();
}

void TIdSchedulerOfFiber::Init() {
  TMutexGuard LGuard(FLock);
  StartWorkers();
}

void TIdSchedulerOfFiber::StartWorkers() {
  if (!FWorkers.empty()) return;
  const int LCount = FWorkerCount > 0 ? FWorkerCount : ProcessorCount();
  for (int i = 0; i < LCount; ++i) {
    FWorkers.push_back(
        std::make_unique<TIdFiberWorker>(this, Name() + u" Fiber #" + IntToStr(i + 1), FStackSize));
  }
}

void TIdSchedulerOfFiber::StopWorkers() {
  std::vector<std::unique_ptr<TIdFiberWorker>> LWorkers;
  {
    TMutexGuard LGuard(FLock);
    LWorkers.swap(FWorkers);
  }
  // Each joins its thread as it goes.
  LWorkers.clear();
}

TIdFiberWorker* TIdSchedulerOfFiber::WorkerForNewYarn(TIdFiberWorker* AHere) {
  if (AHere == nullptr || AHere->FScheduler != this) {
    return FWorkers[FNextWorker.fetch_add(1) % FWorkers.size()].get();
  }
  TIdFiberWorker* LLeast = AHere;
  int LLeastYarns = AHere->FYarns.load(std::memory_order_relaxed);
  const int LHereYarns = LLeastYarns;
  for (const auto& LWorker : FWorkers) {
    const int LYarns = LWorker->FYarns.load(std::memory_order_relaxed);
    if (LYarns < LLeastYarns) {
      LLeast = LWorker.get();
      LLeastYarns = LYarns;
    }
  }
  // Some slack: in a steady stream every worker accepts about its share, and handing a
  // connection over costs more than a small imbalance.
  return LHereYarns <= LLeastYarns + 2 + LLeastYarns / 8 ? AHere : LLeast;
}

TIdYarn* TIdSchedulerOfFiber::AcquireYarn() {
  TIdFiberWorker* LWorker;
  {
    TMutexGuard LGuard(FLock);
    StartWorkers();
    LWorker = WorkerForNewYarn(TIdFiberWorker::Current());
    ++FLive;
  }
  auto LYarn = std::make_unique<TIdYarnOfFiber>(this, LWorker);
  try {
    ActiveYarns().Add(LYarn.get());
  } catch (...) {
    LYarn->FListed = false;
    LYarn.reset();
    YarnEnded();
    throw;
  }
  return LYarn.release();
}

int TIdSchedulerOfFiber::ListeningWorkers() {
  if (!FAcceptInWorkers) return 0;
  TMutexGuard LGuard(FLock);
  StartWorkers();
  return static_cast<int>(FWorkers.size());
}

TIdYarn* TIdSchedulerOfFiber::AcquireListeningYarn(int AWorker, int AListening) {
  TIdFiberWorker* LWorker;
  {
    TMutexGuard LGuard(FLock);
    StartWorkers();
    LWorker = FWorkers[static_cast<std::size_t>(AWorker) % FWorkers.size()].get();
    ++FLive;
  }
  auto* LYarn = new TIdYarnOfFiber(this, LWorker, AListening);
  LYarn->FListed = false;
  return LYarn;
}

void TIdSchedulerOfFiber::StartYarn(TIdYarn* AYarn, std::unique_ptr<TIdTask> ATask) {
  auto* LYarn = static_cast<TIdYarnOfFiber*>(AYarn);
  LYarn->FTask = std::move(ATask);
  LYarn->FPosted.store(true);
  LYarn->FWorker->Post(LYarn);
}

void TIdSchedulerOfFiber::TerminateYarn(TIdYarn* AYarn) {
  auto* LYarn = static_cast<TIdYarnOfFiber*>(AYarn);
  // Listed yarns are alive while the list is held: a yarn leaves it before its work is freed.
  TIdLockedList<TIdYarn> LLock(*FActiveYarns);
  if (!LYarn->FPosted.load()) {
    delete LYarn;
    YarnEnded();
    return;
  }
  // Its worker cuts the connection (HandleStops); this also reaches a connection that has not
  // joined the server's context list yet.
  LYarn->FWorker->PostStop(LYarn);
}

void TIdSchedulerOfFiber::TerminateAllYarns() {
  {
    TIdLockedList<TIdYarn> LLock(*FActiveYarns);
    auto& LList = LLock.Items();
    // Terminating a yarn never started takes it (and only it) out of the list.
    for (std::size_t i = LList.size(); i-- > 0;) {
      if (i < LList.size()) TerminateYarn(LList[i]);
    }
  }
  {
    TMutexLock LLock(FLock);
    while (FLive > 0) LLock.Wait(FEnded);
  }
  StopWorkers();
}

int TIdSchedulerOfFiber::LiveYarns() {
  TMutexGuard LGuard(FLock);
  return FLive;
}

bool TIdSchedulerOfFiber::HasEndingWork() {
  TMutexGuard LGuard(FLock);
  return FLive > 0;
}

void TIdSchedulerOfFiber::YarnEnded() {
  TMutexGuard LGuard(FLock);
  // The only waiter waits for none left: waking it for every yarn that ends would make a stop
  // of many connections a ping-pong of wake-ups.
  if (--FLive == 0) FEnded.notify_all();
}

}  // namespace lanvex
