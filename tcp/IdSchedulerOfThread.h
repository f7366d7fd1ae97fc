// TIdSchedulerOfThread: a scheduler whose yarns are worker threads (TIdYarnOfThread), one task
// per thread. Worker threads get a small stack (Id_WorkerThreadStackSize).
//
// End of a worker: the thread releases its yarn in its clean-up step (or, when it was stopped
// before its first run cycle, right after its body), then frees its task (the context, its
// connection and I/O handler) on its own thread, and only then counts as ended. The scheduler
// counts live workers under the ActiveYarns lock, and TerminateAllYarns waits for that count
// to reach zero; after that no worker touches the scheduler or anything it served.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/Thread.h"
#include "thread/IdScheduler.h"

namespace lanvex {

class TIdThreadWithTask;
class TIdSchedulerOfThread;

// Enough for the deepest request path with a wide margin (sanitizer builds multiply it).
inline constexpr std::size_t Id_WorkerThreadStackSize = 256 * 1024;

// Makes a suspended, looping worker thread for ATask (may be none) named AName; the caller
// owns it until it is started.
using TIdThreadWithTaskClass =
    std::function<TIdThreadWithTask*(std::unique_ptr<TIdTask> ATask, const String& AName)>;

class TIdYarnOfThread : public TIdYarn {
 public:
  // The yarn of AThread, which NewYarn gives it to.
  TIdYarnOfThread(TIdScheduler* AScheduler, TIdThreadWithTask* AThread);
  // Releases itself from the scheduler first.
  ~TIdYarnOfThread() override;

  TIdThreadWithTask* Thread() const { return FThread; }

 private:
  friend class TIdSchedulerOfThread;
  friend class TIdSchedulerOfThreadDefault;
  TIdScheduler* FScheduler;    // not owned
  TIdThreadWithTask* FThread;  // not owned; the thread owns this yarn
};

class TIdSchedulerOfThread : public TIdScheduler {
 protected:
  using TIdScheduler::TIdScheduler;
  ~TIdSchedulerOfThread() override;

 public:
  static constexpr char16_t Id_RSThreadRequired[] = u"Thread must be specified for the scheduler.";

  String ClassName() const override { return u"TIdSchedulerOfThread"; }
  // Ends every yarn before the object goes.
  void BeforeDestruction() override;

  // Raises EIdSchedulerMaxThreadsExceeded when MaxThreads is not 0 and ActiveYarns already
  // holds MaxThreads + 1 or more yarns.
  virtual TIdThreadWithTask* NewThread();
  TIdYarnOfThread* NewYarn(TIdThreadWithTask* AThread);
  void StartYarn(TIdYarn* AYarn, std::unique_ptr<TIdTask> ATask) override;
  // A running thread is stopped and its connection shut down again; a thread that never
  // started has its yarn freed at once.
  void TerminateYarn(TIdYarn* AYarn) override;

  int MaxThreads() const { return FMaxThreads; }
  void SetMaxThreads(int AValue) { FMaxThreads = AValue; }
  TThreadPriority ThreadPriority() const { return FThreadPriority; }
  void SetThreadPriority(TThreadPriority AValue) { FThreadPriority = AValue; }
  const TIdThreadWithTaskClass& ThreadClass() const { return FThreadClass; }
  void SetThreadClass(TIdThreadWithTaskClass AValue) { FThreadClass = std::move(AValue); }

 protected:
  void InitializeDefaults() override;
  bool HasEndingWork() REQUIRES(FActiveYarns->CriticalSection()) override {
    return FLiveThreads > 0;
  }
  // Frees a thread that is not running any more (never started or finished) from another
  // thread, and stops counting it.
  void FreeStoppedThread(TIdThreadWithTask* AThread);

  int FMaxThreads = 0;
  TThreadPriority FThreadPriority = tpNormal;
  TIdThreadWithTaskClass FThreadClass;

 private:
  // Runs on the worker after its body; see the top of this file.
  void WorkerEnded(TThread* AThread);

  int FLiveThreads GUARDED_BY(FActiveYarns->CriticalSection()) = 0;
};

}  // namespace lanvex
