// TIdThread: the server's thread class (listeners, connection workers, the session cleaner).
// Its body runs cycles of RunStarting / Run (once or looped) / AfterRun / RunCleanup until it is
// terminated; Stop either terminates it or parks it until the next Start. A failure that ends
// the body is recorded and reported through ReportException; nothing escapes the thread.
//
// Lifetime: created suspended; the creator calls Start. An owner deletes a thread it started
// only after TerminateAndWaitFor, or lets it free itself (FreeOnTerminate). Start, Stop,
// Terminate and Stopped may be called from any thread; every step and event of the body runs
// on the thread itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>

#include "base/IdExceptionCore.h"
#include "platform/Owned.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "thread/IdTask.h"
#include "thread/IdYarn.h"

namespace lanvex {

LANVEX_EXCEPTION(EIdThreadException, EIdException, u"");
LANVEX_EXCEPTION(EIdThreadTerminateAndWaitFor, EIdThreadException,
                 u"Cannot call TerminateAndWaitFor on FreeAndTerminate threads");

inline constexpr char16_t Id_UnknownThreadName[] = u"IdThread (unknown)";

enum TIdThreadStopMode { smTerminate, smSuspend };

enum TIdThreadOption : unsigned {
  itoStopped = 1u << 0,
  itoReqCleanup = 1u << 1,
  itoDataOwner = 1u << 2,
  itoTag = 1u << 3,
};
using TIdThreadOptions = unsigned;

// Data attached to a thread; freed by the thread at the end of each run cycle.
class TIdThreadData {
 public:
  virtual ~TIdThreadData() = default;
};

class TIdThread;
using TIdExceptionThreadEvent =
    std::function<void(TIdThread* AThread, const Exception& AException)>;
using TIdNotifyThreadEvent = std::function<void(TIdThread* AThread)>;

class TIdThread : public TThread {
 public:
  // The thread waits for Start whatever ACreateSuspended says: a body must not start before the
  // most-derived object is whole. ACreateSuspended false only leaves itoStopped unset.
  explicit TIdThread(bool ACreateSuspended = true, bool ALoop = true,
                     const String& AName = String(),
                     std::size_t AStackSize = Id_DefaultThreadStackSize);
  ~TIdThread() override;

  // Starts a thread created suspended or wakes a parked one; leaves a running one alone.
  virtual void Start();
  // smTerminate: terminates; smSuspend: parks at the top of the next cycle.
  virtual void Stop();
  virtual void Terminate();
  // Terminates, lets a suspended or parked thread run to its end, and waits for it. Raises
  // EIdThreadTerminateAndWaitFor for a thread that frees itself.
  virtual void TerminateAndWaitFor();

  bool Stopped() const;
  TIdThreadData* Data() const { return FData.Get(); }
  // Takes ownership (freed at the end of each run cycle, or with the thread); a previous one
  // is freed.
  void SetData(TIdThreadData* AValue) { FData.Reset(AValue); }
  bool Loop() const { return FLoop.load(); }
  void SetLoop(bool AValue) { FLoop.store(AValue); }
  const String& Name() const { return FName; }
  // Takes effect for the OS thread when the body starts.
  void SetName(const String& AValue) { FName = AValue; }
  TIdThreadStopMode StopMode() const { return FStopMode.load(); }
  void SetStopMode(TIdThreadStopMode AValue) { FStopMode.store(AValue); }
  TIdThreadOptions Options() const;
  // Read after the body ended (WaitFor) or on the thread itself.
  const String& TerminatingException() const { return FTerminatingException; }
  const std::optional<std::type_index>& TerminatingExceptionClass() const {
    return FTerminatingExceptionClass;
  }
  TIdYarn* Yarn() const { return FYarn.get(); }
  // A previous yarn is freed.
  void SetYarn(std::unique_ptr<TIdYarn> AValue) { FYarn = std::move(AValue); }
  // Hands the yarn (none when there is none) to the caller; the thread forgets it.
  std::unique_ptr<TIdYarn> TakeYarn() { return std::move(FYarn); }
  void SetOnException(TIdExceptionThreadEvent AValue) { FOnException = std::move(AValue); }
  void SetOnStopped(TIdNotifyThreadEvent AValue) { FOnStopped = std::move(AValue); }

 protected:
  void Execute() final;

  virtual void AfterRun() {}
  virtual void ThreadEnding() {}
  virtual void ThreadStarting() {}
  virtual void RunStarting() {}
  virtual void RunCleanup();
  virtual void ReportException(const Exception& AException);
  virtual void NotifyStopped();
  virtual bool ContinueAfterRunException(const Exception& /*AException*/) { return false; }
  virtual void Run() = 0;

  // Ends and joins a started body; descendants whose body uses their own members call it
  // first thing in their destructor.
  void WaitForBodyEnd();

 private:
  void Include(TIdThreadOption AOption);
  void Exclude(TIdThreadOption AOption);
  bool StoppedLocked() const REQUIRES(FLock);
  void RunCycle();
  void RecordFailure(std::type_index AClass, const Exception& AException);

  // Owned while itoDataOwner is set, which every thread is made with and nothing clears;
  // Options reports the flag from here.
  TMaybeOwned<TIdThreadData> FData{true};
  mutable TCriticalSection FLock;  // guards FOptions and the stop state
  std::atomic<bool> FLoop;
  String FName;
  std::atomic<TIdThreadStopMode> FStopMode{smTerminate};
  TIdThreadOptions FOptions GUARDED_BY(FLock) = 0;  // itoDataOwner: see FData
  std::atomic<bool> FDestroying{false};
  String FTerminatingException;
  std::optional<std::type_index> FTerminatingExceptionClass;
  std::unique_ptr<TIdYarn> FYarn;
  TIdExceptionThreadEvent FOnException;
  TIdNotifyThreadEvent FOnStopped;
};

// A looping thread that runs a task: the task's before-run, run (until it returns false) and
// after-run steps, and its failure step after the thread's own OnException.
class TIdThreadWithTask : public TIdThread {
 public:
  // Suspended and looping. ATask may be none until SetTask.
  explicit TIdThreadWithTask(std::unique_ptr<TIdTask> ATask = nullptr,
                             const String& AName = String(),
                             std::size_t AStackSize = Id_DefaultThreadStackSize);
  ~TIdThreadWithTask() override;

  TIdTask* Task() const { return FTask.get(); }
  // A previous task is freed.
  void SetTask(std::unique_ptr<TIdTask> AValue);

 protected:
  void AfterRun() override;
  void RunStarting() override;
  void ReportException(const Exception& AException) override;
  void Run() override;

  std::unique_ptr<TIdTask> FTask;
};

}  // namespace lanvex
