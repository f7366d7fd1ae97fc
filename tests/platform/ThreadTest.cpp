/*
 * Tests TThread's lifecycle and its stack cache through two subclasses. TFnThread runs a
 * std::function as its body and is created suspended; TSelfFreeing deletes itself after its body.
 * A thread runs only after Start, reports a value through SetReturnValue and WaitFor, sees
 * Terminate through Terminated, and parks in Suspend until the next Start. Exceptions from the
 * body or from OnTerminate end up in FatalException instead of escaping. The later tests read each
 * thread's stack base and watch /proc task entries, showing that a finished thread's stack is
 * reused by the next thread of the same size, capped in number and unmapped on release.
 */
#include "platform/Thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "platform/Sync.h"

namespace lanvex {
namespace {

constexpr std::uint32_t Id_Deadline = 5000;  // ms; generous for sanitizer builds

// Runs a function as its body.
class TFnThread : public TThread {
 public:
  // AStack is passed on as the stack size; several tests use one fixed size so that their threads
  // draw on the same cached stacks.
  explicit TFnThread(std::function<void(TFnThread&)> ABody, std::size_t AStack = 0)
      : TThread(true, AStack), FBody(std::move(ABody)) {}
  ~TFnThread() override {
    // The most-derived class ends a started body before its parts go.
    if (Started() && !Finished()) {
      // A body parked in Suspend wakes only on Start, and Terminate makes its loop end. WaitFor
      // then joins while FBody still exists, before the base-class part is destroyed.
      Terminate();
      Start();
      WaitFor();
    }
  }
  using TThread::Suspend;

 protected:
  // Passes the thread itself so the body can call Terminated, Suspend and SetReturnValue.
  void Execute() override { FBody(*this); }

 private:
  std::function<void(TFnThread&)> FBody;
};

TEST(ThreadTest, TheBodyWaitsForStartAndWaitForReturnsAfterIt) {
  std::atomic<bool> LRan{false};
  TFnThread t([&](TFnThread& AThread) {
    LRan = true;
    AThread.SetReturnValue(42);
  });
  EXPECT_TRUE(t.Suspended());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(LRan);  // created suspended: nothing runs before Start
  // Waiting on a never-started thread throws EThread instead of blocking forever.
  EXPECT_THROW(t.WaitFor(), EThread);
  t.Start();
  EXPECT_EQ(t.WaitFor(), 42);
  EXPECT_TRUE(LRan);
  EXPECT_TRUE(t.Finished());
  EXPECT_EQ(t.WaitFor(), 42);  // again: returns at once
  EXPECT_FALSE(t.FatalException());
}

TEST(ThreadTest, ANeverStartedThreadIsDeletedWithoutRunningItsBody) {
  std::atomic<bool> LRan{false};
  {
    // Never started, so the destructor's Started() check skips the wake-and-join and the body
    // never runs.
    TFnThread t([&](TFnThread&) { LRan = true; });
  }
  EXPECT_FALSE(LRan);
}

TEST(ThreadTest, TerminateIsSeenByTheBody) {
  TEvent LRunning;
  TFnThread t([&](TFnThread& AThread) {
    LRunning.SetEvent();
    // The deadline bounds the loop, so a missed Terminate ends with return value 0 and a failed
    // expectation instead of a hang.
    const auto LEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(Id_Deadline);
    while (!AThread.Terminated() && std::chrono::steady_clock::now() < LEnd) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    AThread.SetReturnValue(AThread.Terminated() ? 1 : 0);
  });
  t.Start();
  ASSERT_EQ(LRunning.WaitFor(Id_Deadline), wrSignaled);
  t.Terminate();
  EXPECT_EQ(t.WaitFor(), 1);
}

TEST(ThreadTest, ParkedThreadResumesOnStartAndAnEarlyStartIsNotLost) {
  TEvent LParked;
  std::atomic<int> LCycles{0};
  TFnThread t([&](TFnThread& AThread) {
    while (!AThread.Terminated()) {
      ++LCycles;
      LParked.SetEvent();
      AThread.Suspend();
    }
  });
  t.Start();
  ASSERT_EQ(LParked.WaitFor(Id_Deadline), wrSignaled);
  // Polls up to 200 × 5 ms = 1 s for the body to park.
  for (int i = 0; i < 200 && !t.Suspended(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(t.Suspended());
  EXPECT_EQ(LCycles, 1);
  LParked.ResetEvent();
  t.Start();  // wakes it: a second cycle
  ASSERT_EQ(LParked.WaitFor(Id_Deadline), wrSignaled);
  EXPECT_GE(LCycles, 2);
  // Terminate, then Start: whether it is parked yet or about to park, it must end.
  t.Terminate();
  // Whether the body is already parked or still about to park, this Start must not be lost, and
  // the loop then sees Terminated.
  t.Start();
  t.WaitFor();
  EXPECT_THROW(t.Suspend(), EThread);  // only a thread itself may park
}

TEST(ThreadTest, FailuresOfTheBodyAreCapturedNotPropagated) {
  struct Case {
    const char* Name;
    std::function<void()> Throw;
  };
  // Three kinds of throw: a lanvex exception, a standard exception and a plain int. Each must be
  // captured as an exception_ptr.
  const Case LCases[] = {
      {"Exception", [] { throw EThread(u"boom"); }},
      {"bad_alloc", [] { throw std::bad_alloc(); }},
      {"int", [] { throw 7; }},
  };
  for (const Case& c : LCases) {
    std::atomic<bool> LTerminated{false};
    TFnThread t([&](TFnThread&) { c.Throw(); });
    // OnTerminate still runs after a failing body.
    t.SetOnTerminate([&](TThread*) { LTerminated = true; });
    t.Start();
    t.WaitFor();
    EXPECT_TRUE(LTerminated) << c.Name;
    ASSERT_TRUE(t.FatalException()) << c.Name;
    EXPECT_ANY_THROW(std::rethrow_exception(t.FatalException())) << c.Name;
  }
  TFnThread t([](TFnThread&) {});
  // An exception thrown from OnTerminate itself is captured as FatalException too, with its
  // message kept.
  t.SetOnTerminate([](TThread*) { throw EThread(u"from OnTerminate"); });
  t.Start();
  t.WaitFor();
  try {
    std::rethrow_exception(t.FatalException());
  } catch (const EThread& e) {
    EXPECT_EQ(e.Message(), u"from OnTerminate");
  }
}

// Counts live instances so a test can see the self-freeing thread go.
class TSelfFreeing : public TThread {
 public:
  TSelfFreeing(std::atomic<int>& ALive, TEvent& AGone) : TThread(true), FLive(ALive), FGone(AGone) {
    ++FLive;
    // Set before Start, so the object deletes itself once its body is done.
    SetFreeOnTerminate(true);
  }
  ~TSelfFreeing() override {
    --FLive;
    // Signalling from the destructor lets the test wait for each deletion.
    FGone.SetEvent();
  }

 protected:
  void Execute() override {
    if (Terminated()) return;
  }

 private:
  std::atomic<int>& FLive;
  TEvent& FGone;
};

TEST(ThreadTest, FreeOnTerminateDeletesTheObjectAfterItsBody) {
  std::atomic<int> LLive{0};
  constexpr int LCount = 20;
  std::vector<TEvent*> LGone;
  // The events outlive their threads, because each thread's destructor signals its event; the test
  // deletes them only after all have fired.
  for (int i = 0; i < LCount; ++i) LGone.push_back(new TEvent(true, false));
  for (int i = 0; i < LCount; ++i) {
    auto* t = new TSelfFreeing(LLive, *LGone[static_cast<std::size_t>(i)]);  // frees itself
    // WaitFor before Start throws even for a self-freeing thread, which is still owned here until
    // Start.
    EXPECT_THROW(t->WaitFor(), EThread);
    t->Start();
  }
  for (TEvent* e : LGone) EXPECT_EQ(e->WaitFor(Id_Deadline), wrSignaled);
  EXPECT_EQ(LLive, 0);
  for (TEvent* e : LGone) delete e;
}

// Returns the lowest address of the calling thread's stack as reported by pthread_getattr_np, a
// GNU extension.
void* OwnStackBase() {
  pthread_attr_t LAttr;
  pthread_getattr_np(pthread_self(), &LAttr);
  void* LBase = nullptr;
  std::size_t LSize = 0;
  pthread_attr_getstack(&LAttr, &LBase, &LSize);
  pthread_attr_destroy(&LAttr);
  return LBase;
}

bool TaskGone(pid_t ATid) {
  struct stat LInfo {};
  // A thread's /proc/self/task/<tid> entry disappears once the kernel thread has exited, so its
  // stack is no longer in use.
  return ::stat(("/proc/self/task/" + std::to_string(ATid)).c_str(), &LInfo) != 0;
}

// A size no other test uses, so the stacks seen here are this test's own.
constexpr std::size_t Id_ReusedStackSize = 136 * 1024;

TEST(ThreadTest, AFinishedThreadsStackGoesToTheNextThreadOfItsSize) {
  void* LFirst = nullptr;
  {
    TFnThread LJoined([&](TFnThread&) { LFirst = OwnStackBase(); }, Id_ReusedStackSize);
    LJoined.Start();
    LJoined.WaitFor();
  }
  ASSERT_NE(LFirst, nullptr);

  // Joined and freed: the next thread of the size runs on the same stack, and may free itself.
  void* LSecond = nullptr;
  std::atomic<pid_t> LTid{0};
  TEvent LDone;
  auto* LSelfFreeing = new TFnThread(
      [&](TFnThread&) {
        LSecond = OwnStackBase();
        LTid = ::gettid();
        LDone.SetEvent();
      },
      Id_ReusedStackSize);
  // Self-freeing, so no WaitFor is possible afterwards; the event reports that the body ran.
  LSelfFreeing->SetFreeOnTerminate(true);
  LSelfFreeing->Start();
  ASSERT_EQ(LDone.WaitFor(Id_Deadline), wrSignaled);
  EXPECT_EQ(LSecond, LFirst);

  // Its stack is retired with it and comes back once the thread has ended.
  const auto LUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(Id_Deadline);
  // The retired stack is expected back only after the thread has fully ended, so the test waits
  // for its task entry to vanish.
  while (!TaskGone(LTid) && std::chrono::steady_clock::now() < LUntil) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(TaskGone(LTid));
  void* LThird = nullptr;
  TFnThread LNext([&](TFnThread&) { LThird = OwnStackBase(); }, Id_ReusedStackSize);
  LNext.Start();
  LNext.WaitFor();
  EXPECT_EQ(LThird, LFirst);
}

TEST(ThreadTest, ABurstOfEndingThreadsPinsABoundedNumberOfStacks) {
  // 100 more threads than the free-stack limit, all ending at about the same time.
  constexpr int LThreads = static_cast<int>(Id_MaxFreeThreadStacks) + 100;
  std::atomic<int> LEnded{0};
  for (int i = 0; i < LThreads; ++i) {
    auto* t = new TFnThread([&](TFnThread&) { LEnded.fetch_add(1); }, Id_ReusedStackSize);
    t->SetFreeOnTerminate(true);
    t->Start();
  }
  const auto LUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(Id_Deadline);
  while (LEnded.load() < LThreads && std::chrono::steady_clock::now() < LUntil) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(LEnded.load(), LThreads);
  // The retired count may exceed its limit by one at most.
  EXPECT_LE(RetiredThreadStackCount(), Id_MaxRetiredThreadStacks + 1);
  EXPECT_LE(CachedThreadStackCount(), Id_MaxFreeThreadStacks);
}

TEST(ThreadTest, ReleasedStacksGoBackToTheSystemAndNewOnesAreMapped) {
  // Some joined and some self-freeing threads leave stacks behind.
  std::atomic<int> LEnded{0};
  for (int i = 0; i < 8; ++i) {
    auto* LThread = new TFnThread([&](TFnThread&) { LEnded.fetch_add(1); }, Id_ReusedStackSize);
    LThread->SetFreeOnTerminate(true);
    LThread->Start();
  }
  void* LBase = nullptr;
  {
    TFnThread LJoined([&](TFnThread&) { LBase = OwnStackBase(); }, Id_ReusedStackSize);
    LJoined.Start();
    LJoined.WaitFor();
  }
  // The joined thread has finished, so at least one stack must be cached.
  ASSERT_GT(CachedThreadStackCount(), 0u);
  const auto LUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(Id_Deadline);
  while (LEnded.load() < 8 && std::chrono::steady_clock::now() < LUntil) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(LEnded.load(), 8);

  ReleaseFreeThreadStacks();
  EXPECT_EQ(CachedThreadStackCount(), 0u);
  EXPECT_EQ(RetiredThreadStackCount(), 0u);
  // The stack is unmapped, not merely forgotten.
  EXPECT_NE(::msync(static_cast<char*>(LBase), 4096, MS_ASYNC), 0);
  EXPECT_EQ(errno, ENOMEM);
  // Threads still start, on stacks mapped anew.
  TFnThread LNext([](TFnThread& ASelf) { ASelf.SetReturnValue(3); }, Id_ReusedStackSize);
  LNext.Start();
  EXPECT_EQ(LNext.WaitFor(), 3);
}

TEST(ThreadTest, AStackTheSystemCannotMapRaisesEThread) {
  // 2^60 bytes cannot be mapped, so the constructor throws EThread.
  EXPECT_THROW(TFnThread([](TFnThread&) {}, std::size_t{1} << 60), EThread);
  // The cache is unharmed: the next thread starts as usual.
  TFnThread t([](TFnThread& AThread) { AThread.SetReturnValue(7); }, Id_ReusedStackSize);
  t.Start();
  EXPECT_EQ(t.WaitFor(), 7);
}

TEST(ThreadTest, NameStackPriorityAndIdentity) {
  std::string LSeenName;
  std::size_t LSeenStack = 0;
  int LSeenNice = 0;
  TThreadID LSeenId{};
  bool LMainSeenAsMain = true;
  TEvent LNamed;
  TFnThread t(
      [&](TFnThread&) {
        // The body waits for SetName from the creating thread, so it reads the final name.
        ASSERT_EQ(LNamed.WaitFor(Id_Deadline), wrSignaled);
        char LBuf[32] = {};
        // A thread name holds at most 15 bytes plus NUL, so 32 bytes is ample.
        pthread_getname_np(pthread_self(), LBuf, sizeof LBuf);
        LSeenName = LBuf;
        pthread_attr_t LAttr;
        pthread_getattr_np(pthread_self(), &LAttr);
        pthread_attr_getstacksize(&LAttr, &LSeenStack);
        pthread_attr_destroy(&LAttr);
        LSeenNice = getpriority(PRIO_PROCESS, 0);
        LSeenId = TThread::CurrentThreadId();
        LMainSeenAsMain = TThread::IsMainThread();
      },
      256 * 1024);
  t.SetPriority(tpLowest);  // lowering is always allowed
  t.Start();
  t.SetName(u"xПоток сервера");  // UTF-8 cut to at most 15 bytes on a character boundary
  LNamed.SetEvent();
  t.WaitFor();
  // 'x' is 1 byte and each Cyrillic letter 2: 1 + 10 + 1 (space) + 2 = 14.
  EXPECT_EQ(LSeenName, "xПоток с");  // 14 bytes: the next letter would end at byte 16
  // The expected size is the requested 256 KiB times the sanitizer factor.
  EXPECT_EQ(LSeenStack, 256 * 1024 * Id_SanitizerStackFactor);
  // tpLowest shows up in the thread as nice value 10.
  EXPECT_EQ(LSeenNice, 10);
  EXPECT_TRUE(pthread_equal(LSeenId, t.ThreadID()));
  EXPECT_FALSE(LMainSeenAsMain);
  EXPECT_TRUE(TThread::IsMainThread());  // gtest runs tests on the program's main thread

  TFnThread LHigh([](TFnThread&) {});
  LHigh.SetPriority(tpTimeCritical);  // refused without privileges, and ignored
  LHigh.Start();
  LHigh.WaitFor();
  EXPECT_FALSE(LHigh.FatalException());
}

}  // namespace
}  // namespace lanvex
