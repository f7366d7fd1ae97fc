#include "platform/Thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace lanvex {
namespace {

constexpr std::size_t MaxThreadNameBytes = 15;  // the kernel's limit, without the NUL

// The first use happens during static initialisation (below), which runs on the main thread.
std::atomic<pthread_t>& MainThreadSlot() {
  static std::atomic<pthread_t> slot{pthread_self()};
  return slot;
}
[[maybe_unused]] const bool MainThreadRecordedAtLoad = (MainThreadSlot(), true);

int NiceOf(TThreadPriority APriority) {
  static constexpr int Nice[] = {19, 10, 5, 0, -5, -10, -20};
  return Nice[static_cast<int>(APriority)];
}

// UTF-8, cut to the kernel's limit without splitting a character.
std::string ThreadNameBytes(const String& AName) {
  std::string name = StringToUtf8(AName);
  if (name.size() > MaxThreadNameBytes) {
    std::size_t cut = MaxThreadNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

std::size_t EffectiveStackSize(std::size_t ARequested) {
  const std::size_t size =
      (ARequested != 0 ? ARequested : DefaultThreadStackSize) * SanitizerStackFactor;
  return size < SanitizerMinimumStackSize ? SanitizerMinimumStackSize : size;
}

}  // namespace

TThread::TThread(bool ACreateSuspended, std::size_t AStackSize)
    : FStack(AcquireThreadStack(EffectiveStackSize(AStackSize))) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstack(&attr, FStack.Base, FStack.Size);
  const int rc = ::pthread_create(&FHandle, &attr, &TThread::ThreadProc, this);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    ReleaseThreadStack(FStack);
    throw EThread(
        Format(u"Thread creation error: %s", {Utf8ToString(std::generic_category().message(rc))}));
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
    std::lock_guard<std::mutex> lock(FMutex);
    FTerminated.store(true);
    if (FGate == gsWaiting) FGate = gsCancelled;
    FParked = false;
  }
  FChanged.notify_all();
  ::pthread_join(FHandle, nullptr);
  ReleaseThreadStack(FStack);
}

void* TThread::ThreadProc(void* AArg) {
  auto* self = static_cast<TThread*>(AArg);
  self->Run();
  return nullptr;
}

void TThread::Run() {
  {
    std::unique_lock<std::mutex> lock(FMutex);
    FTid = ::gettid();
    FChanged.wait(lock, [this] { return FGate != gsWaiting; });
    if (FGate == gsCancelled) {
      FFinished = true;
      return;  // the destructor is waiting to join; the object is not ours any more
    }
    ApplyPriorityLocked();
  }
  std::exception_ptr failure;
  try {
    Execute();
  } catch (...) {
    failure = std::current_exception();
  }
  // Before the end is reported (OnTerminate), so that the process may end right after it.
  const bool announced = FFreeOnTerminate.load();
  if (announced) AnnounceRetire();
  try {
    DoTerminate();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  const bool freeSelf = FFreeOnTerminate.load();
  if (announced && !freeSelf) WithdrawRetire();
  if (!announced && freeSelf) AnnounceRetire();
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FFatalException = failure;
    FFinished = true;
    FChanged.notify_all();
  }
  if (freeSelf) delete this;
}

void TThread::DoTerminate() {
  if (FOnTerminate) FOnTerminate(this);
}

void TThread::Start() {
  // Notified under the lock: once it is released, a thread that frees itself may already be
  // gone, so nothing of it may be touched after that.
  std::lock_guard<std::mutex> lock(FMutex);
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
  std::unique_lock<std::mutex> lock(FMutex);
  if (FResumePermit) {
    FResumePermit = false;
    return;
  }
  FParked = true;
  FChanged.wait(lock, [this] { return !FParked; });
}

bool TThread::Suspended() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FGate == gsWaiting || FParked;
}

bool TThread::Started() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FGate == gsStarted;
}

bool TThread::Finished() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FFinished;
}

int TThread::WaitFor() {
  if (FFreeOnTerminate.load()) throw EThread(u"Cannot call WaitFor on a FreeOnTerminate thread");
  if (pthread_equal(pthread_self(), FHandle) != 0) {
    throw EThread(u"A thread cannot wait for itself");
  }
  std::unique_lock<std::mutex> lock(FMutex);
  if (FGate != gsStarted) throw EThread(u"Cannot wait for a thread that was never started");
  FChanged.wait(lock, [this] { return FFinished; });
  return FReturnValue.load();
}

TThreadPriority TThread::Priority() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FPriority;
}

void TThread::SetPriority(TThreadPriority AValue) {
  std::lock_guard<std::mutex> lock(FMutex);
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
  std::lock_guard<std::mutex> lock(FMutex);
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
