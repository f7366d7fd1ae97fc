#include "platform/Thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace lanvex {
namespace {

constexpr std::size_t Id_MaxThreadNameBytes = 15;  // the kernel's limit, without the NUL

// The first use happens during static initialisation (below), which runs on the main thread.
std::atomic<pthread_t>& MainThreadSlot() {
  static std::atomic<pthread_t> LSlot{pthread_self()};
  return LSlot;
}
[[maybe_unused]] const bool Id_MainThreadRecordedAtLoad = (MainThreadSlot(), true);

int NiceOf(TThreadPriority APriority) {
  static constexpr int LNice[] = {19, 10, 5, 0, -5, -10, -20};
  return LNice[static_cast<int>(APriority)];
}

// UTF-8, cut to the kernel's limit without splitting a character.
std::string ThreadNameBytes(const String& AName) {
  std::string LName = StringToUtf8(AName);
  if (LName.size() > Id_MaxThreadNameBytes) {
    std::size_t LCut = Id_MaxThreadNameBytes;
    while (LCut > 0 && (static_cast<unsigned char>(LName[LCut]) & 0xC0) == 0x80) --LCut;
    LName.resize(LCut);
  }
  return LName;
}

std::size_t EffectiveStackSize(std::size_t ARequested) {
  const std::size_t LSize =
      (ARequested != 0 ? ARequested : Id_DefaultThreadStackSize) * Id_SanitizerStackFactor;
  return LSize < Id_SanitizerMinimumStackSize ? Id_SanitizerMinimumStackSize : LSize;
}

}  // namespace

TThread::TThread(bool ACreateSuspended, std::size_t AStackSize)
    : FStack(AcquireThreadStack(EffectiveStackSize(AStackSize))) {
  pthread_attr_t LAttr;
  ::pthread_attr_init(&LAttr);
  ::pthread_attr_setstack(&LAttr, FStack.Base, FStack.Size);
  const int LRc = ::pthread_create(&FHandle, &LAttr, &TThread::ThreadProc, this);
  ::pthread_attr_destroy(&LAttr);
  if (LRc != 0) {
    ReleaseThreadStack(FStack);
    throw EThread(
        Format(u"Thread creation error: %s", {Utf8ToString(std::generic_category().message(LRc))}));
  }
  if (!ACreateSuspended) Start();
}

TThread::~TThread() {
  if (pthread_equal(pthread_self(), FHandle) != 0) {
    // A thread freeing itself: its stack is in use until the thread has ended.
    RetireThreadStack(FHandle, FStack);
    return;
  }
  {
    TMutexGuard LGuard(FMutex);
    FTerminated.store(true);
    if (FGate == gsWaiting) FGate = gsCancelled;
    FParked = false;
  }
  FChanged.notify_all();
  ::pthread_join(FHandle, nullptr);
  ReleaseThreadStack(FStack);
}

void* TThread::ThreadProc(void* AArg) {
  auto* LSelf = static_cast<TThread*>(AArg);
  LSelf->Run();
  return nullptr;
}

void TThread::Run() {
  {
    TMutexLock LLock(FMutex);
    FTid = ::gettid();
    while (FGate == gsWaiting) LLock.Wait(FChanged);
    if (FGate == gsCancelled) {
      FFinished = true;
      return;  // the destructor is waiting to join; the object is not ours any more
    }
    ApplyPriorityLocked();
  }
  std::exception_ptr LFailure;
  try {
    Execute();
  } catch (...) {
    LFailure = std::current_exception();
  }
  // Before the end is reported (OnTerminate), so that the process may end right after it.
  const bool LAnnounced = FFreeOnTerminate.load();
  if (LAnnounced) AnnounceRetire();
  try {
    DoTerminate();
  } catch (...) {
    if (!LFailure) LFailure = std::current_exception();
  }
  const bool LFreeSelf = FFreeOnTerminate.load();
  if (LAnnounced && !LFreeSelf) WithdrawRetire();
  if (!LAnnounced && LFreeSelf) AnnounceRetire();
  {
    TMutexGuard LGuard(FMutex);
    FFatalException = LFailure;
    FFinished = true;
    FChanged.notify_all();
  }
  if (LFreeSelf) delete this;
}

void TThread::DoTerminate() {
  if (FOnTerminate) FOnTerminate(this);
}

void TThread::Start() {
  // Notified under the lock: once it is released, a thread that frees itself may already be
  // gone, so nothing of it may be touched after that.
  TMutexGuard LGuard(FMutex);
  if (FGate == gsWaiting) {
    FGate = gsStarted;
  } else if (FGate == gsCancelled || FFinished) {
    return;
  } else if (FParked) {
    FParked = false;
  } else {
    // The thread may be about to park: let that park return at once.
    FResumePermit = true;
    return;
  }
  FChanged.notify_all();
}

void TThread::Suspend() {
  if (pthread_equal(pthread_self(), FHandle) == 0) {
    throw EThread(u"A thread can only suspend itself");
  }
  TMutexLock LLock(FMutex);
  if (FResumePermit) {
    FResumePermit = false;
    return;
  }
  FParked = true;
  while (FParked) LLock.Wait(FChanged);
}

bool TThread::Suspended() const {
  TMutexGuard LGuard(FMutex);
  return FGate == gsWaiting || FParked;
}

bool TThread::Started() const {
  TMutexGuard LGuard(FMutex);
  return FGate == gsStarted;
}

bool TThread::Finished() const {
  TMutexGuard LGuard(FMutex);
  return FFinished;
}

int TThread::WaitFor() {
  if (FFreeOnTerminate.load()) throw EThread(u"Cannot call WaitFor on a FreeOnTerminate thread");
  if (pthread_equal(pthread_self(), FHandle) != 0) {
    throw EThread(u"A thread cannot wait for itself");
  }
  TMutexLock LLock(FMutex);
  if (FGate != gsStarted) throw EThread(u"Cannot wait for a thread that was never started");
  while (!FFinished) LLock.Wait(FChanged);
  return FReturnValue.load();
}

TThreadPriority TThread::Priority() const {
  TMutexGuard LGuard(FMutex);
  return FPriority;
}

void TThread::SetPriority(TThreadPriority AValue) {
  TMutexGuard LGuard(FMutex);
  FPriority = AValue;
  // Before the gate opens the body applies it itself; after the end the kernel id may belong
  // to another thread already.
  if (FGate == gsStarted && !FFinished) ApplyPriorityLocked();
}

void TThread::ApplyPriorityLocked() {
  // Raising the priority needs privileges the process usually lacks: a refusal is ignored.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(FTid), NiceOf(FPriority));
}

void TThread::SetName(const String& AName) {
  // Fails harmlessly for a thread that has already exited.
  (void)::pthread_setname_np(FHandle, ThreadNameBytes(AName).c_str());
}

std::exception_ptr TThread::FatalException() const {
  TMutexGuard LGuard(FMutex);
  return FFatalException;
}

void TThread::RecordMainThread() {
  MainThreadSlot().store(pthread_self());
}

TThreadID TThread::MainThreadId() {
  return MainThreadSlot().load();
}

void TThread::NameThreadForDebugging(const String& AName) {
  (void)::pthread_setname_np(pthread_self(), ThreadNameBytes(AName).c_str());
}

}  // namespace lanvex
