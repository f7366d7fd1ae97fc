#include "thread/IdThread.h"

#include <mutex>
#include <typeinfo>

#include "platform/ScopeGuard.h"
namespace lanvex {

TIdThread::TIdThread(bool ACreateSuspended, bool ALoop, const String& AName, std::size_t AStackSize)
    : TThread(true, AStackSize), FLoop(ALoop), FName(AName) {
  FOptions = ACreateSuspended ? itoStopped : 0u;
}

TIdThread::~TIdThread() {
  WaitForBodyEnd();
  if (Options() & itoReqCleanup) {
    try {
      RunCleanup();
    } catch (...) {
      // A destructor never throws; the clean-up's own failure has nowhere to go.
    }
  }
  FYarn.reset();
  FDestroying.store(true);
  // Nobody may still be inside a locked section when the lock goes.
  TCriticalSectionGuard LGuard(FLock);
}

void TIdThread::WaitForBodyEnd() {
  if (!Started() || Finished() || pthread_equal(ThreadID(), CurrentThreadId()) != 0) return;
  Terminate();
  TThread::Start();
  try {
    WaitFor();
  } catch (...) {
    // A self-freeing thread cannot be waited for; the platform destructor joins it.
  }
}

TIdThreadOptions TIdThread::Options() const {
  TCriticalSectionGuard LGuard(FLock);
  return FOptions | (FData.Owned() ? itoDataOwner : 0u);
}

void TIdThread::Include(TIdThreadOption AOption) {
  TCriticalSectionGuard LGuard(FLock);
  FOptions |= AOption;
}

void TIdThread::Exclude(TIdThreadOption AOption) {
  TCriticalSectionGuard LGuard(FLock);
  FOptions &= ~static_cast<TIdThreadOptions>(AOption);
}

bool TIdThread::StoppedLocked() const {
  return FDestroying.load() || Terminated() || (FOptions & itoStopped) != 0 || Suspended();
}

bool TIdThread::Stopped() const {
  TCriticalSectionGuard LGuard(FLock);
  return StoppedLocked();
}

void TIdThread::Start() {
  TCriticalSectionGuard LGuard(FLock);
  if (!StoppedLocked()) return;
  if (Terminated()) {
    FOptions |= itoStopped;
  } else {
    FOptions &= ~static_cast<TIdThreadOptions>(itoStopped);
  }
  TThread::Start();
}

void TIdThread::Stop() {
  TCriticalSectionGuard LGuard(FLock);
  if (StoppedLocked()) return;
  if (FStopMode.load() == smTerminate) TThread::Terminate();
  FOptions |= itoStopped;
}

void TIdThread::Terminate() {
  TCriticalSectionGuard LGuard(FLock);
  FOptions |= itoStopped;
  TThread::Terminate();
}

void TIdThread::TerminateAndWaitFor() {
  if (FreeOnTerminate()) throw EIdThreadTerminateAndWaitFor();
  Terminate();
  Start();
  WaitFor();
}

void TIdThread::RunCleanup() {
  Exclude(itoReqCleanup);
  FYarn.reset();
  FData.Reset();
}

void TIdThread::ReportException(const Exception& AException) {
  if (FOnException) FOnException(this, AException);
}

void TIdThread::NotifyStopped() {
  if (FOnStopped) FOnStopped(this);
}

void TIdThread::RecordFailure(std::type_index AClass, const Exception& AException) {
  FTerminatingExceptionClass = AClass;
  FTerminatingException = AException.Message();
  ReportException(AException);
  Terminate();
}

// One run cycle. A failure that leaves it terminates the thread; AfterRun and RunCleanup run
// whatever happens (a failure of theirs replaces the one in flight: an OnDisconnect that fails
// after the peer's close is reported), so these stay catch blocks and not scope guards, which
// drop a clean-up's failure while another unwinds.
void TIdThread::RunCycle() {
  auto LRunOnce = [this] {
    try {
      Run();
    } catch (const Exception& E) {
      if (!ContinueAfterRunException(E)) {
        Terminate();
        throw;
      }
    }
  };
  auto LWork = [&] {
    RunStarting();
    if (Loop()) {
      while (!Stopped()) LRunOnce();
    } else {
      LRunOnce();
    }
  };
  try {
    try {
      LWork();
    } catch (...) {
      Terminate();
      AfterRun();
      throw;
    }
    AfterRun();
  } catch (...) {
    Terminate();
    RunCleanup();
    throw;
  }
  RunCleanup();
}

void TIdThread::Execute() {
  if (FName.empty()) FName = Id_UnknownThreadName;
  NameThreadForDebugging(FName);
  try {
    ThreadStarting();
    TScopeGuard LEnding([this] { ThreadEnding(); });
    while (!Terminated()) {
      if (Stopped()) {
        NotifyStopped();
        if (Stopped()) {
          if (Terminated()) break;
          Suspend();
          if (Terminated()) break;
        }
      }
      Include(itoReqCleanup);
      RunCycle();
    }
  } catch (const Exception& E) {
    RecordFailure(typeid(E), E);
  } catch (const std::exception& E) {
    // Memory exhaustion and the standard library's failures end this thread like any other.
    RecordFailure(typeid(E), Exception(Utf8ToString(E.what())));
  }
}

// --- TIdThreadWithTask -------------------------------------------------------------------------

TIdThreadWithTask::TIdThreadWithTask(std::unique_ptr<TIdTask> ATask, const String& AName,
                                     std::size_t AStackSize)
    : TIdThread(true, true, AName, AStackSize), FTask(std::move(ATask)) {}

TIdThreadWithTask::~TIdThreadWithTask() {
  // The body may still use the task: end it before the task goes.
  WaitForBodyEnd();
  FTask.reset();
}

void TIdThreadWithTask::SetTask(std::unique_ptr<TIdTask> AValue) {
  FTask = std::move(AValue);
}

void TIdThreadWithTask::RunStarting() {
  TIdThread::RunStarting();
  if (FTask != nullptr) FTask->DoBeforeRun();
}

void TIdThreadWithTask::AfterRun() {
  if (FTask != nullptr) FTask->DoAfterRun();
  TIdThread::AfterRun();
}

void TIdThreadWithTask::ReportException(const Exception& AException) {
  TIdThread::ReportException(AException);
  if (FTask != nullptr) FTask->DoException(AException);
}

void TIdThreadWithTask::Run() {
  if (FTask == nullptr || !FTask->DoRun()) Stop();
}

}  // namespace lanvex
