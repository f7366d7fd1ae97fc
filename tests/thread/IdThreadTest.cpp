/*
 * Drives TIdThread and TIdThreadWithTask through their lifecycle and checks the exact order in
 * which a cycle calls its hooks. Each test thread appends the name of every hook it enters to a
 * shared TStepLog. Tests wait on that log, within Id_Deadline, before they inspect the thread. The
 * cases cover start from suspension, repeated cycles, data freeing, both stop modes, failures in
 * RunStarting and Run, and self-freeing threads. They also cover how a task thread maps its task's
 * steps and failure onto the thread's hooks.
 */
#include "thread/IdThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace lanvex {
namespace {

using namespace std::chrono_literals;
// Bounds every wait, so a hang fails the test instead of blocking it.
constexpr auto Id_Deadline = 10s;

// Steps recorded by the threads under test, with waiting for a step to appear.
class TStepLog {
 public:
  void Add(const std::string& AStep) {
    {
      std::lock_guard<std::mutex> LGuard(FMutex);
      FSteps.push_back(AStep);
    }
    FChanged.notify_all();
  }
  // Waits until AStep was recorded at least ATimes times.
  bool WaitFor(const std::string& AStep, int ATimes = 1) {
    std::unique_lock<std::mutex> LLock(FMutex);
    // The predicate's result is returned, so this is false when the count is not reached within
    // Id_Deadline.
    return FChanged.wait_for(LLock, Id_Deadline, [&] { return CountLocked(AStep) >= ATimes; });
  }
  int Count(const std::string& AStep) {
    std::lock_guard<std::mutex> LGuard(FMutex);
    return CountLocked(AStep);
  }
  std::vector<std::string> Steps() {
    std::lock_guard<std::mutex> LGuard(FMutex);
    return FSteps;
  }

 private:
  int CountLocked(const std::string& AStep) const {
    int n = 0;
    for (const std::string& s : FSteps) n += s == AStep;
    return n;
  }
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<std::string> FSteps;
};

class TRecordingThread : public TIdThread {
 public:
  // The body waits for Start because ACreateSuspended is true; ALoop chooses whether Run repeats
  // within one cycle.
  TRecordingThread(TStepLog& ALog, bool ALoop, std::function<void(TRecordingThread&)> ARun)
      : TIdThread(true, ALoop), FLog(ALog), FRun(std::move(ARun)) {}
  // The body uses FLog and FRun, which are destroyed before ~TIdThread runs, so the body is ended
  // and joined first.
  ~TRecordingThread() override { WaitForBodyEnd(); }

  // Returned by ContinueAfterRunException: true lets a looping Run go on after it throws.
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
    TIdThread::RunCleanup();
  }
  void ThreadEnding() override { FLog.Add("ThreadEnding"); }
  bool ContinueAfterRunException(const Exception&) override { return ContinueAfterFailure; }

 private:
  TStepLog& FLog;
  std::function<void(TRecordingThread&)> FRun;
};

TEST(IdThreadTest, CreatedSuspendedRunsNothingUntilStartThenRepeatsCycles) {
  TStepLog LLog;
  // Not looping, so each cycle runs Run once, and the body keeps starting new cycles until it is
  // terminated.
  TRecordingThread LThread(LLog, false, [](TRecordingThread&) { std::this_thread::yield(); });
  EXPECT_TRUE(LThread.Stopped());
  EXPECT_EQ(LLog.Count("ThreadStarting"), 0);
  LThread.Start();
  // Three RunCleanup steps mean at least three whole cycles have run.
  ASSERT_TRUE(LLog.WaitFor("RunCleanup", 3));
  EXPECT_EQ(LThread.Name(), Id_UnknownThreadName);
  LThread.TerminateAndWaitFor();
  const std::vector<std::string> LSteps = LLog.Steps();
  ASSERT_GE(LSteps.size(), 9u);
  const std::vector<std::string> LFirstCycles(LSteps.begin(), LSteps.begin() + 9);
  EXPECT_EQ(LFirstCycles, (std::vector<std::string>{"ThreadStarting", "RunStarting", "Run",
                                                    "AfterRun", "RunCleanup", "RunStarting", "Run",
                                                    "AfterRun", "RunCleanup"}));
  // ThreadEnding comes last, from the body's scope guard.
  EXPECT_EQ(LSteps.back(), "ThreadEnding");
}

TEST(IdThreadTest, DataIsFreedAtTheEndOfEachCycleOrWithAThreadThatNeverRan) {
  struct TWatchedData : TIdThreadData {
    explicit TWatchedData(std::atomic<int>& AFrees) : Frees(AFrees) {}
    ~TWatchedData() override { ++Frees; }
    std::atomic<int>& Frees;
  };
  std::atomic<int> LFrees{0};
  {
    TStepLog LLog;
    TRecordingThread LIdle(LLog, false, nullptr);
    EXPECT_NE(LIdle.Options() & itoDataOwner, 0u);
    LIdle.SetData(new TWatchedData(LFrees));
    LIdle.SetData(new TWatchedData(LFrees));
    EXPECT_EQ(LFrees.load(), 1) << "data given again frees the data it replaces";
  }
  EXPECT_EQ(LFrees.load(), 2) << "a thread that never ran frees its data with itself";

  TStepLog LLog;
  TRecordingThread LThread(LLog, false, [&](TRecordingThread& AThread) {
    EXPECT_NE(AThread.Data(), nullptr);
    // Terminating inside Run ends this single cycle, and RunCleanup then frees the data, which
    // makes the count 3.
    AThread.Terminate();
  });
  LThread.SetData(new TWatchedData(LFrees));
  LThread.Start();
  ASSERT_TRUE(LLog.WaitFor("RunCleanup"));
  LThread.WaitFor();
  EXPECT_EQ(LFrees.load(), 3);
  EXPECT_EQ(LThread.Data(), nullptr);
}

TEST(IdThreadTest, StopInTerminateModeEndsTheThread) {
  TStepLog LLog;
  // In the default smTerminate mode, Stop terminates the thread. The body then leaves without
  // reaching the stopped check at the top of a cycle, so OnStopped never fires.
  TRecordingThread LThread(LLog, true, [](TRecordingThread& AThread) { AThread.Stop(); });
  LThread.SetOnStopped([&](TIdThread*) { LLog.Add("OnStopped"); });
  LThread.Start();
  ASSERT_TRUE(LLog.WaitFor("ThreadEnding"));
  LThread.WaitFor();
  EXPECT_TRUE(LThread.Terminated());
  EXPECT_EQ(LLog.Count("Run"), 1);
  EXPECT_EQ(LLog.Count("OnStopped"), 0);
  EXPECT_TRUE(LThread.TerminatingException().empty());
}

TEST(IdThreadTest, StopInSuspendModeParksUntilStart) {
  TStepLog LLog;
  TRecordingThread LThread(LLog, true, [](TRecordingThread& AThread) { AThread.Stop(); });
  // smSuspend only sets itoStopped: the next cycle's top sees the thread stopped, fires OnStopped
  // and suspends it.
  LThread.SetStopMode(smSuspend);
  LThread.SetOnStopped([&](TIdThread*) { LLog.Add("OnStopped"); });
  LThread.Start();
  ASSERT_TRUE(LLog.WaitFor("OnStopped"));
  EXPECT_FALSE(LThread.Terminated());
  EXPECT_TRUE(LThread.Stopped());
  EXPECT_EQ(LLog.Count("Run"), 1);

  // Start clears itoStopped and wakes the parked body, which runs one more cycle and parks again.
  LThread.Start();
  ASSERT_TRUE(LLog.WaitFor("OnStopped", 2));
  EXPECT_EQ(LLog.Count("Run"), 2);
  EXPECT_EQ(LLog.Count("ThreadEnding"), 0);
  // The parked body wakes, sees Terminated and leaves its loop, so ThreadEnding is logged once.
  LThread.TerminateAndWaitFor();
  EXPECT_EQ(LLog.Count("ThreadEnding"), 1);
}

TEST(IdThreadTest, TerminateAndWaitForOnASuspendedThreadRunsNoCycle) {
  TStepLog LLog;
  TRecordingThread LThread(LLog, true, nullptr);
  // Start on a terminated thread launches the body. The body finds Terminated before its first
  // cycle, so it logs only its start and end hooks.
  LThread.TerminateAndWaitFor();
  EXPECT_EQ(LLog.Steps(), (std::vector<std::string>{"ThreadStarting", "ThreadEnding"}));
}

TEST(IdThreadTest, FailureInRunStartingStillRunsAfterRunAndCleanup) {
  TStepLog LLog;
  TRecordingThread LThread(LLog, true, nullptr);
  // RunStarting throws before Run, yet the cycle still calls AfterRun and RunCleanup. ThreadEnding
  // is logged while unwinding, and only then is the failure recorded.
  LThread.FailInRunStarting = true;
  LThread.Start();
  LThread.WaitFor();
  EXPECT_EQ(LLog.Steps(), (std::vector<std::string>{"ThreadStarting", "RunStarting", "AfterRun",
                                                    "RunCleanup", "ThreadEnding"}));
  EXPECT_EQ(LThread.TerminatingException(), u"connect refused");
  EXPECT_TRUE(LThread.Terminated());
}

TEST(IdThreadTest, ContinueAfterRunExceptionKeepsALoopingThreadGoing) {
  TStepLog LLog;
  int LRuns = 0;
  TRecordingThread LThread(LLog, true, [&](TRecordingThread& AThread) {
    // The first two runs throw, ContinueAfterFailure swallows each, and the third run stops the
    // thread.
    if (++LRuns < 3) throw EIdException(u"transient");
    AThread.Stop();
  });
  LThread.ContinueAfterFailure = true;
  LThread.Start();
  LThread.WaitFor();
  EXPECT_EQ(LLog.Count("Run"), 3);
  // All three runs belong to one looped cycle, so RunStarting runs once, and the swallowed
  // failures leave nothing recorded.
  EXPECT_EQ(LLog.Count("RunStarting"), 1);
  EXPECT_TRUE(LThread.TerminatingException().empty());
  EXPECT_FALSE(LThread.TerminatingExceptionClass().has_value());
}

TEST(IdThreadTest, FreeOnTerminateThreadDeletesItselfAndRefusesTerminateAndWaitFor) {
  TStepLog LLog;
  std::promise<void> LDeleted;
  struct TSelfFreeing : TRecordingThread {
    TSelfFreeing(TStepLog& ALog, std::promise<void>& ADeleted)
        : TRecordingThread(ALog, true, [](TRecordingThread& AThread) { AThread.Stop(); }),
          Deleted(ADeleted) {}
    ~TSelfFreeing() override { Deleted.set_value(); }
    std::promise<void>& Deleted;
  };
  auto* LThread = new TSelfFreeing(LLog, LDeleted);
  LThread->SetFreeOnTerminate(true);
  // The refusal comes before any Terminate, so the thread can still be started.
  EXPECT_THROW(LThread->TerminateAndWaitFor(), EIdThreadTerminateAndWaitFor);
  EXPECT_FALSE(LThread->Terminated());
  LThread->Start();
  // The body stops itself, and the thread is then deleted without an owner; its destructor signals
  // this through the promise.
  EXPECT_EQ(LDeleted.get_future().wait_for(Id_Deadline), std::future_status::ready);
}

// --- TIdThreadWithTask -------------------------------------------------------------------------

class TLoggingYarn : public TIdYarn {
 public:
  explicit TLoggingYarn(TStepLog& ALog) : FLog(ALog) {}
  ~TLoggingYarn() override { FLog.Add("yarn freed"); }

 private:
  TStepLog& FLog;
};

class TLoggingTask : public TIdTask {
 public:
  TLoggingTask(TIdYarn* AYarn, TStepLog& ALog, bool AFail)
      : TIdTask(AYarn), FLog(ALog), FFail(AFail) {}

 protected:
  void PrepareRun() override { FLog.Add("task.BeforeRun"); }
  bool RunStep() override {
    FLog.Add("task.Run");
    // Returning false makes the thread Stop, while throwing ends the thread with this failure.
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
    // The task keeps a raw pointer to the yarn, so the pointer is taken before the yarn moves into
    // the thread, which then owns it.
    auto LYarn = std::make_unique<TLoggingYarn>(ALog);
    SetTask(std::make_unique<TLoggingTask>(LYarn.get(), ALog, AFail));
    SetYarn(std::move(LYarn));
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

TEST(IdThreadWithTaskTest, FailureInTheWorkStepIsReportedInTheDocumentedOrder) {
  TStepLog LLog;
  TLoggingTaskThread LThread(LLog, true);
  LThread.Start();
  LThread.WaitFor();
  // The failure in Run reaches the task's after step through AfterRun, and RunCleanup frees the
  // yarn. ThreadEnding is logged during unwinding, and then ReportException calls OnException
  // before the task's failure step.
  EXPECT_EQ(LLog.Steps(),
            (std::vector<std::string>{"task.BeforeRun", "task.Run", "task.AfterRun", "yarn freed",
                                      "ThreadEnding", "OnException: Connection Closed Gracefully.",
                                      "task.Exception: Connection Closed Gracefully."}));
  EXPECT_TRUE(LThread.Terminated());
  EXPECT_EQ(LThread.TerminatingException(), u"Connection Closed Gracefully.");
  // typeid on the caught reference records the thrown type, not the Exception base.
  EXPECT_EQ(LThread.TerminatingExceptionClass(), std::type_index(typeid(EIdConnClosedGracefully)));
  EXPECT_EQ(LThread.Yarn(), nullptr);
}

TEST(IdThreadWithTaskTest, TaskReturningFalseStopsWithoutAFailure) {
  TStepLog LLog;
  TLoggingTaskThread LThread(LLog, false);
  LThread.Start();
  LThread.WaitFor();
  // RunStep returning false makes Run call Stop, which in the default terminate mode ends the
  // thread after one step.
  EXPECT_EQ(LLog.Steps(), (std::vector<std::string>{"task.BeforeRun", "task.Run", "task.AfterRun",
                                                    "yarn freed", "ThreadEnding"}));
  EXPECT_TRUE(LThread.Terminated());
  EXPECT_TRUE(LThread.TerminatingException().empty());
}

}  // namespace
}  // namespace lanvex
