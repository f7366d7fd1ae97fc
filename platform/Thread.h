// The platform thread: a pthread that is created suspended behind a gate, runs the virtual
// Execute once Start is called, can park itself until the next Start, and records whatever
// escaped its body instead of letting it reach std::terminate.
//
// Lifetime rules:
// - The body never starts before the object is whole: the OS thread waits at a gate until
//   Start (or Resume) is called after construction.
// - An owner that deletes a thread it started must first make the body end and wait for it
//   (Terminate, Start for a suspended or parked one, WaitFor) in the most-derived class or
//   before the delete: the base destructor still joins, but by then the derived parts the body
//   may use are gone. A thread that was never started is deleted without running Execute.
// - A thread with FreeOnTerminate deletes itself on its own OS thread after Execute and
//   OnTerminate have returned. From Start on, nobody else may touch it unless they know it is
//   still running (WaitFor on it raises EThread).
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>

#include "platform/Exception.h"
#include "platform/Sync.h"
#include "platform/ThreadStacks.h"

namespace lanvex {

class EThread : public Exception {
 public:
  using Exception::Exception;
};

// Mapped onto the nice value of the thread (19 .. -20); a priority the process may not set is
// ignored.
enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

using TThreadID = pthread_t;

// Stack size of a thread unless its creator asks for another.
inline constexpr std::size_t Id_DefaultThreadStackSize = 2 * 1024 * 1024;
// Sanitizer builds use several times the stack of a plain build; every requested size is
// multiplied by this there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t Id_SanitizerStackFactor = 4;
#else
inline constexpr std::size_t Id_SanitizerStackFactor = 1;
#endif
// ThreadSanitizer refuses a thread whose given stack holds less than about 900 KiB: it keeps
// its own per-thread state there.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::size_t Id_SanitizerMinimumStackSize = 1024 * 1024;
#else
inline constexpr std::size_t Id_SanitizerMinimumStackSize = 0;
#endif

class TThread {
 public:
  using TNotifyThreadEvent = std::function<void(TThread* AThread)>;

  // Creates the OS thread, waiting at the gate. ACreateSuspended false starts it at once,
  // which is only safe when this class is the most-derived one being built; derived classes
  // pass true and let their creator call Start. Raises EThread when the OS refuses a thread.
  explicit TThread(bool ACreateSuspended = true,
                   std::size_t AStackSize = Id_DefaultThreadStackSize);
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  virtual ~TThread();

  // Opens the gate of a thread created suspended, or wakes a parked one; a thread running
  // neither way gets a permit that makes its next Suspend return at once. Any thread.
  void Start();
  void Resume() { Start(); }
  // Parks the calling thread, which must be this thread, until the next Start.
  void Suspend();
  // Not yet started, or parked.
  bool Suspended() const;
  // Start has opened the gate.
  bool Started() const;

  // Sets the terminate flag for Execute to see; it is never cleared.
  void Terminate() { FTerminated.store(true); }
  bool Terminated() const { return FTerminated.load(); }
  bool Finished() const;
  // Waits until the body has ended and returns ReturnValue. Raises EThread for a thread that
  // frees itself, for a call from the thread itself and for a thread never started.
  int WaitFor();

  bool FreeOnTerminate() const { return FFreeOnTerminate.load(); }
  void SetFreeOnTerminate(bool AValue) { FFreeOnTerminate.store(AValue); }
  TThreadPriority Priority() const;
  void SetPriority(TThreadPriority AValue);
  // The OS thread name (for debuggers and ps): UTF-8, cut to 15 bytes.
  void SetName(const String& AName);
  int ReturnValue() const { return FReturnValue.load(); }
  void SetReturnValue(int AValue) { FReturnValue.store(AValue); }
  TThreadID ThreadID() const { return FHandle; }
  // Runs on this thread after Execute returned (also after a failure).
  void SetOnTerminate(TNotifyThreadEvent AValue) { FOnTerminate = std::move(AValue); }
  // What escaped Execute or OnTerminate, if anything; read it after WaitFor.
  std::exception_ptr FatalException() const;

  static TThreadID CurrentThreadId() { return pthread_self(); }
  // The thread that ran program start: recorded when the library is loaded and again by
  // RecordMainThread, which the program calls first thing in main.
  static void RecordMainThread();
  static TThreadID MainThreadId();
  static bool IsMainThread() { return pthread_equal(CurrentThreadId(), MainThreadId()) != 0; }
  // Names the calling thread.
  static void NameThreadForDebugging(const String& AName);

 protected:
  virtual void Execute() = 0;
  // Fires OnTerminate; runs on this thread.
  virtual void DoTerminate();

 private:
  static void* ThreadProc(void* AArg);
  void Run();
  void ApplyPriorityLocked() REQUIRES(FMutex);

  enum TGateState { gsWaiting, gsStarted, gsCancelled };

  mutable TMutex FMutex;
  std::condition_variable FChanged;
  TGateState FGate GUARDED_BY(FMutex) = gsWaiting;
  bool FParked GUARDED_BY(FMutex) = false;
  bool FResumePermit GUARDED_BY(FMutex) = false;
  bool FFinished GUARDED_BY(FMutex) = false;
  pid_t FTid GUARDED_BY(FMutex) = 0;  // kernel id, known once the body runs
  TThreadPriority FPriority GUARDED_BY(FMutex) = tpNormal;
  std::exception_ptr FFatalException GUARDED_BY(FMutex);

  TThreadStack FStack;  // ours until the thread is joined (see ThreadStacks.h)
  pthread_t FHandle{};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFreeOnTerminate{false};
  std::atomic<int> FReturnValue{0};
  TNotifyThreadEvent FOnTerminate;
};

}  // namespace lanvex
