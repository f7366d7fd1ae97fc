/*
 * Tests the TIdThread lifecycle. ThreadStarting runs once, then cycles of RunStarting, Run,
 * AfterRun and RunCleanup, then ThreadEnding. The tests cover the stop modes, failures in the
 * cycle steps, free-on-terminate, and the order of events when a TIdThreadWithTask fails. The
 * thread under test records its steps in a TStepLog, and the test thread waits on that log, with a
 * deadline, for the steps it expects.
 */
#include "tcp/IdThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace lanvex {
namespace {

using namespace std::chrono_literals;
// Limits each wait, so a thread that hangs fails the test instead of blocking it.
constexpr auto kDeadline = 10s;

// Steps recorded by the threads under test, with waiting for a step to appear.
class TStepLog {
 public:
  void Add(const std::string& AStep) {
    {
      std::lock_guard<std::mutex> guard(FMutex);
      FSteps.push_back(AStep);
    }
    // Notifies after the lock is released, so woken waiters do not block on the mutex straight
    // away.
    FChanged.notify_all();
  }
  // Waits until AStep was recorded at least ATimes times.
  bool WaitFor(const std::string& AStep, int ATimes = 1) {
    std::unique_lock<std::mutex> lock(FMutex);
    // The predicate covers steps recorded before the wait starts and spurious wakeups; the result
    // is false if the deadline passes first.
    return FChanged.wait_for(lock, kDeadline, [&] { return CountLocked(AStep) >= ATimes; });
  }
  int Count(const std::string& AStep) {
    std::lock_guard<std::mutex> guard(FMutex);
    return CountLocked(AStep);
  }
  std::vector<std::string> Steps() {
    std::lock_guard<std::mutex> guard(FMutex);
    return FSteps;
  }

 private:
  // The caller must already hold FMutex.
  int CountLocked(const std::string& AStep) const {
    int n = 0;
    for (const std::string& s : FSteps) n += s == AStep;
    return n;
  }
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<std::string> FSteps;
};

// Logs each lifecycle hook and runs FRun inside Run. The base is built with (true, ALoop); the
// tests show the thread starts stopped until Start is called.
class TRecordingThread : public TIdThread {
 public:
  TRecordingThread(TStepLog& ALog, bool ALoop, std::function<void(TRecordingThread&)> ARun)
      : TIdThread(true, ALoop), FLog(ALog), FRun(std::move(ARun)) {}
  // Waits for the thread body to end before the members it uses, FLog and FRun, are destroyed.
  ~TRecordingThread() override { WaitForBodyEnd(); }

  // The value ContinueAfterRunException returns, deciding whether a failure in Run ends the
  // thread.
  bool ContinueAfterFailure = false;
  bool FailInRunStarting = false;

 protected:
  void ThreadStarting() override { FLog.Add("ThreadStarting"); }
  void RunStarting() override {
    FLog.Add("RunStarting");
    if (FailInRunStarting) throw EIdException(u"connect refused");
  }
  void Run() override {
    FLog.Add("Run");
    if (FRun) FRun(*this);
  }
  void AfterRun() override { FLog.Add("AfterRun"); }
  void RunCleanup() override {
    FLog.Add("RunCleanup");
    // Calls the base so that its own cleanup still runs after the step is logged.
    TIdThread::RunCleanup();
  }
  void ThreadEnding() override { FLog.Add("ThreadEnding"); }
  bool ContinueAfterRunException(const Exception&) override { return ContinueAfterFailure; }

 private:
  TStepLog& FLog;
  std::function<void(TRecordingThread&)> FRun;
};

// With ALoop false, cycles repeat until the thread is terminated; ThreadStarting appears only
// once, before the first cycle.
TEST(IdThreadTest, CreatedSuspendedRunsNothingUntilStartThenRepeatsCycles) {
  TStepLog log;
  TRecordingThread thread(log, false, [](TRecordingThread&) { std::this_thread::yield(); });
  EXPECT_TRUE(thread.Stopped());
  EXPECT_EQ(log.Count("ThreadStarting"), 0);
  thread.Start();
  // Three RunCleanup steps mean at least 1 + 3 × 4 = 13 steps are logged, more than the 9 compared
  // below.
  ASSERT_TRUE(log.WaitFor("RunCleanup", 3));
  EXPECT_EQ(thread.Name(), Id_UnknownThreadName);
  thread.TerminateAndWaitFor();
  const std::vector<std::string> steps = log.Steps();
  ASSERT_GE(steps.size(), 9u);
  const std::vector<std::string> firstCycles(steps.begin(), steps.begin() + 9);
  EXPECT_EQ(firstCycles, (std::vector<std::string>{"ThreadStarting", "RunStarting", "Run",
                                                   "AfterRun", "RunCleanup", "RunStarting", "Run",
                                                   "AfterRun", "RunCleanup"}));
  EXPECT_EQ(steps.back(), "ThreadEnding");
}

// In the default stop mode, Stop ends the thread after one Run, does not fire OnStopped, and
// leaves no terminating exception.
TEST(IdThreadTest, StopInTerminateModeEndsTheThread) {
  TStepLog log;
  TRecordingThread thread(log, true, [](TRecordingThread& AThread) { AThread.Stop(); });
  thread.SetOnStopped([&](TIdThread*) { log.Add("OnStopped"); });
  thread.Start();
  ASSERT_TRUE(log.WaitFor("ThreadEnding"));
  thread.WaitFor();
  EXPECT_TRUE(thread.Terminated());
  EXPECT_EQ(log.Count("Run"), 1);
  EXPECT_EQ(log.Count("OnStopped"), 0);
  EXPECT_TRUE(thread.TerminatingException().empty());
}

// In smSuspend mode, Stop fires OnStopped and parks the thread without ending it. Each Start runs
// one more Run, and ThreadEnding comes only after TerminateAndWaitFor.
TEST(IdThreadTest, StopInSuspendModeParksUntilStart) {
  TStepLog log;
  TRecordingThread thread(log, true, [](TRecordingThread& AThread) { AThread.Stop(); });
  thread.SetStopMode(smSuspend);
  thread.SetOnStopped([&](TIdThread*) { log.Add("OnStopped"); });
  thread.Start();
  ASSERT_TRUE(log.WaitFor("OnStopped"));
  EXPECT_FALSE(thread.Terminated());
  EXPECT_TRUE(thread.Stopped());
  EXPECT_EQ(log.Count("Run"), 1);

  thread.Start();
  ASSERT_TRUE(log.WaitFor("OnStopped", 2));
  EXPECT_EQ(log.Count("Run"), 2);
  EXPECT_EQ(log.Count("ThreadEnding"), 0);
  thread.TerminateAndWaitFor();
  EXPECT_EQ(log.Count("ThreadEnding"), 1);
}

// A thread that was never started still goes through ThreadStarting and ThreadEnding when
// terminated, but runs no cycle.
TEST(IdThreadTest, TerminateAndWaitForOnASuspendedThreadRunsNoCycle) {
  TStepLog log;
  TRecordingThread thread(log, true, nullptr);
  thread.TerminateAndWaitFor();
  EXPECT_EQ(log.Steps(), (std::vector<std::string>{"ThreadStarting", "ThreadEnding"}));
}

// When RunStarting throws, Run is skipped, but AfterRun and RunCleanup still run. The thread ends
// with the exception's message kept.
TEST(IdThreadTest, FailureInRunStartingStillRunsAfterRunAndCleanup) {
  TStepLog log;
  TRecordingThread thread(log, true, nullptr);
  thread.FailInRunStarting = true;
  thread.Start();
  thread.WaitFor();
  EXPECT_EQ(log.Steps(), (std::vector<std::string>{"ThreadStarting", "RunStarting", "AfterRun",
                                                   "RunCleanup", "ThreadEnding"}));
  EXPECT_EQ(thread.TerminatingException(), u"connect refused");
  EXPECT_TRUE(thread.Terminated());
}

// With failures allowed to continue, Run is called again within the same cycle: three Run steps
// but only one RunStarting. Failures handled this way leave no terminating exception or exception
// class.
TEST(IdThreadTest, ContinueAfterRunExceptionKeepsALoopingThreadGoing) {
  TStepLog log;
  int runs = 0;
  TRecordingThread thread(log, true, [&](TRecordingThread& AThread) {
    if (++runs < 3) throw EIdException(u"transient");
    AThread.Stop();
  });
  thread.ContinueAfterFailure = true;
  thread.Start();
  thread.WaitFor();
  EXPECT_EQ(log.Count("Run"), 3);
  EXPECT_EQ(log.Count("RunStarting"), 1);
  EXPECT_TRUE(thread.TerminatingException().empty());
  EXPECT_FALSE(thread.TerminatingExceptionClass().has_value());
}

// TerminateAndWaitFor is refused on a free-on-terminate thread and does not terminate it. Once
// started, the thread stops itself and deletes itself, which fulfils the promise.
TEST(IdThreadTest, FreeOnTerminateThreadDeletesItselfAndRefusesTerminateAndWaitFor) {
  TStepLog log;
  std::promise<void> deleted;
  struct TSelfFreeing : TRecordingThread {
    TSelfFreeing(TStepLog& ALog, std::promise<void>& ADeleted)
        : TRecordingThread(ALog, true, [](TRecordingThread& AThread) { AThread.Stop(); }),
          Deleted(ADeleted) {}
    ~TSelfFreeing() override { Deleted.set_value(); }
    std::promise<void>& Deleted;
  };
  auto* thread = new TSelfFreeing(log, deleted);
  thread->SetFreeOnTerminate(true);
  EXPECT_THROW(thread->TerminateAndWaitFor(), EIdThreadTerminateAndWaitFor);
  EXPECT_FALSE(thread->Terminated());
  thread->Start();
  EXPECT_EQ(deleted.get_future().wait_for(kDeadline), std::future_status::ready);
}

// --- TIdThreadWithTask -------------------------------------------------------------------------

class TLoggingYarn : public TIdYarn {
 public:
  explicit TLoggingYarn(TStepLog& ALog) : FLog(ALog) {}
  ~TLoggingYarn() override { FLog.Add("yarn freed"); }

 private:
  TStepLog& FLog;
};

// RunStep returns false, so the task does one step; with AFail it throws EIdConnClosedGracefully
// instead.
class TLoggingTask : public TIdTask {
 public:
  TLoggingTask(TIdYarn* AYarn, TStepLog& ALog, bool AFail)
      : TIdTask(AYarn), FLog(ALog), FFail(AFail) {}

 protected:
  void PrepareRun() override { FLog.Add("task.BeforeRun"); }
  bool RunStep() override {
    FLog.Add("task.Run");
    if (FFail) throw EIdConnClosedGracefully();
    return false;
  }
  void FinishRun() override { FLog.Add("task.AfterRun"); }
  void HandleTaskException(const Exception& AException) override {
    FLog.Add("task.Exception: " + StringToUtf8(AException.Message()));
  }

 private:
  TStepLog& FLog;
  bool FFail;
};

class TLoggingTaskThread : public TIdThreadWithTask {
 public:
  TLoggingTaskThread(TStepLog& ALog, bool AFail) : FLog(ALog) {
    auto yarn = std::make_unique<TLoggingYarn>(ALog);
    // The task gets the yarn's raw pointer before the yarn is moved into the thread; the pointer
    // stays valid because the thread takes ownership of that same object.
    SetTask(std::make_unique<TLoggingTask>(yarn.get(), ALog, AFail));
    SetYarn(std::move(yarn));
    SetOnException([this](TIdThread*, const Exception& E) {
      FLog.Add("OnException: " + StringToUtf8(E.Message()));
    });
  }
  ~TLoggingTaskThread() override { WaitForBodyEnd(); }

 protected:
  void ThreadEnding() override { FLog.Add("ThreadEnding"); }

 private:
  TStepLog& FLog;
};

// When the task's step fails, AfterRun runs, the yarn is freed, and ThreadEnding runs before
// OnException; the task's own exception handler comes last. The class and message of the exception
// are kept.
TEST(IdThreadWithTaskTest, FailureInTheWorkStepIsReportedInTheDocumentedOrder) {
  TStepLog log;
  TLoggingTaskThread thread(log, true);
  thread.Start();
  thread.WaitFor();
  EXPECT_EQ(log.Steps(),
            (std::vector<std::string>{"task.BeforeRun", "task.Run", "task.AfterRun", "yarn freed",
                                      "ThreadEnding", "OnException: Connection Closed Gracefully.",
                                      "task.Exception: Connection Closed Gracefully."}));
  EXPECT_TRUE(thread.Terminated());
  EXPECT_EQ(thread.TerminatingException(), u"Connection Closed Gracefully.");
  EXPECT_EQ(thread.TerminatingExceptionClass(), std::type_index(typeid(EIdConnClosedGracefully)));
  EXPECT_EQ(thread.Yarn(), nullptr);
}

// A step that returns false ends the thread without recording a terminating exception.
TEST(IdThreadWithTaskTest, TaskReturningFalseStopsWithoutAFailure) {
  TStepLog log;
  TLoggingTaskThread thread(log, false);
  thread.Start();
  thread.WaitFor();
  EXPECT_EQ(log.Steps(), (std::vector<std::string>{"task.BeforeRun", "task.Run", "task.AfterRun",
                                                   "yarn freed", "ThreadEnding"}));
  EXPECT_TRUE(thread.Terminated());
  EXPECT_TRUE(thread.TerminatingException().empty());
}

}  // namespace
}  // namespace lanvex
