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

constexpr std::uint32_t Deadline = 5000;  // ms; generous for sanitizer builds

// Runs a function as its body.
class TFnThread : public TThread {
 public:
  explicit TFnThread(std::function<void(TFnThread&)> ABody, std::size_t AStack = 0)
      : TThread(true, AStack), FBody(std::move(ABody)) {}
  ~TFnThread() override {
    // The most-derived class ends a started body before its parts go.
    if (Started() && !Finished()) {
      Terminate();
      Start();
      WaitFor();
    }
  }
  using TThread::Suspend;

 protected:
  void Execute() override { FBody(*this); }

 private:
  std::function<void(TFnThread&)> FBody;
};

TEST(ThreadTest, TheBodyWaitsForStartAndWaitForReturnsAfterIt) {
  std::atomic<bool> ran{false};
  TFnThread t([&](TFnThread& self) {
    ran = true;
    self.SetReturnValue(42);
  });
  EXPECT_TRUE(t.Suspended());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ran);  // created suspended: nothing runs before Start
  EXPECT_THROW(t.WaitFor(), EThread);
  t.Start();
  EXPECT_EQ(t.WaitFor(), 42);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(t.Finished());
  EXPECT_EQ(t.WaitFor(), 42);  // again: returns at once
  EXPECT_FALSE(t.FatalException());
}

TEST(ThreadTest, ANeverStartedThreadIsDeletedWithoutRunningItsBody) {
  std::atomic<bool> ran{false};
  {
    TFnThread t([&](TFnThread&) { ran = true; });
  }
  EXPECT_FALSE(ran);
}

TEST(ThreadTest, TerminateIsSeenByTheBody) {
  TEvent running;
  TFnThread t([&](TFnThread& self) {
    running.SetEvent();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Deadline);
    while (!self.Terminated() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    self.SetReturnValue(self.Terminated() ? 1 : 0);
  });
  t.Start();
  ASSERT_EQ(running.WaitFor(Deadline), wrSignaled);
  t.Terminate();
  EXPECT_EQ(t.WaitFor(), 1);
}

TEST(ThreadTest, ParkedThreadResumesOnStartAndAnEarlyStartIsNotLost) {
  TEvent parked;
  std::atomic<int> cycles{0};
  TFnThread t([&](TFnThread& self) {
    while (!self.Terminated()) {
      ++cycles;
      parked.SetEvent();
      self.Suspend();
    }
  });
  t.Start();
  ASSERT_EQ(parked.WaitFor(Deadline), wrSignaled);
  for (int i = 0; i < 200 && !t.Suspended(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(t.Suspended());
  EXPECT_EQ(cycles, 1);
  parked.ResetEvent();
  t.Start();  // wakes it: a second cycle
  ASSERT_EQ(parked.WaitFor(Deadline), wrSignaled);
  EXPECT_GE(cycles, 2);
  // Terminate, then Start: whether it is parked yet or about to park, it must end.
  t.Terminate();
  t.Start();
  t.WaitFor();
  EXPECT_THROW(t.Suspend(), EThread);  // only a thread itself may park
}

TEST(ThreadTest, FailuresOfTheBodyAreCapturedNotPropagated) {
  struct Case {
    const char* Name;
    std::function<void()> Throw;
  };
  const Case cases[] = {
      {"Exception", [] { throw EThread(u"boom"); }},
      {"bad_alloc", [] { throw std::bad_alloc(); }},
      {"int", [] { throw 7; }},
  };
  for (const Case& c : cases) {
    std::atomic<bool> terminated{false};
    TFnThread t([&](TFnThread&) { c.Throw(); });
    t.SetOnTerminate([&](TThread*) { terminated = true; });
    t.Start();
    t.WaitFor();
    EXPECT_TRUE(terminated) << c.Name;
    ASSERT_TRUE(t.FatalException()) << c.Name;
    EXPECT_ANY_THROW(std::rethrow_exception(t.FatalException())) << c.Name;
  }
  TFnThread t([](TFnThread&) {});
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
    SetFreeOnTerminate(true);
  }
  ~TSelfFreeing() override {
    --FLive;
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
  std::atomic<int> live{0};
  constexpr int Count = 20;
  std::vector<TEvent*> gone;
  for (int i = 0; i < Count; ++i) gone.push_back(new TEvent(true, false));
  for (int i = 0; i < Count; ++i) {
    auto* t = new TSelfFreeing(live, *gone[static_cast<std::size_t>(i)]);  // frees itself
    EXPECT_THROW(t->WaitFor(), EThread);
    t->Start();
  }
  for (TEvent* e : gone) EXPECT_EQ(e->WaitFor(Deadline), wrSignaled);
  EXPECT_EQ(live, 0);
  for (TEvent* e : gone) delete e;
}

void* OwnStackBase() {
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  void* base = nullptr;
  std::size_t size = 0;
  pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  return base;
}

bool TaskGone(pid_t ATid) {
  struct stat info {};
  return ::stat(("/proc/self/task/" + std::to_string(ATid)).c_str(), &info) != 0;
}

// A size no other test uses, so the stacks seen here are this test's own.
constexpr std::size_t ReusedStackSize = 136 * 1024;

TEST(ThreadTest, AFinishedThreadsStackGoesToTheNextThreadOfItsSize) {
  void* first = nullptr;
  {
    TFnThread joined([&](TFnThread&) { first = OwnStackBase(); }, ReusedStackSize);
    joined.Start();
    joined.WaitFor();
  }
  ASSERT_NE(first, nullptr);

  // Joined and freed: the next thread of the size runs on the same stack, and may free itself.
  void* second = nullptr;
  std::atomic<pid_t> tid{0};
  TEvent done;
  auto* selfFreeing = new TFnThread(
      [&](TFnThread&) {
        second = OwnStackBase();
        tid = ::gettid();
        done.SetEvent();
      },
      ReusedStackSize);
  selfFreeing->SetFreeOnTerminate(true);
  selfFreeing->Start();
  ASSERT_EQ(done.WaitFor(Deadline), wrSignaled);
  EXPECT_EQ(second, first);

  // Its stack is retired with it and comes back once the thread has ended.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Deadline);
  while (!TaskGone(tid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(TaskGone(tid));
  void* third = nullptr;
  TFnThread next([&](TFnThread&) { third = OwnStackBase(); }, ReusedStackSize);
  next.Start();
  next.WaitFor();
  EXPECT_EQ(third, first);
}

TEST(ThreadTest, ABurstOfEndingThreadsPinsABoundedNumberOfStacks) {
  constexpr int Threads = static_cast<int>(Id_MaxFreeThreadStacks) + 100;
  std::atomic<int> ended{0};
  for (int i = 0; i < Threads; ++i) {
    auto* t = new TFnThread([&](TFnThread&) { ended.fetch_add(1); }, ReusedStackSize);
    t->SetFreeOnTerminate(true);
    t->Start();
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Deadline);
  while (ended.load() < Threads && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ended.load(), Threads);
  EXPECT_LE(RetiredThreadStackCount(), Id_MaxRetiredThreadStacks + 1);
  EXPECT_LE(CachedThreadStackCount(), Id_MaxFreeThreadStacks);
}

TEST(ThreadTest, ReleasedStacksGoBackToTheSystemAndNewOnesAreMapped) {
  // Some joined and some self-freeing threads leave stacks behind.
  std::atomic<int> LEnded{0};
  for (int i = 0; i < 8; ++i) {
    auto* LThread = new TFnThread([&](TFnThread&) { LEnded.fetch_add(1); }, ReusedStackSize);
    LThread->SetFreeOnTerminate(true);
    LThread->Start();
  }
  void* LBase = nullptr;
  {
    TFnThread LJoined([&](TFnThread&) { LBase = OwnStackBase(); }, ReusedStackSize);
    LJoined.Start();
    LJoined.WaitFor();
  }
  ASSERT_GT(CachedThreadStackCount(), 0u);
  const auto LUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(Deadline);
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
  TFnThread LNext([](TFnThread& ASelf) { ASelf.SetReturnValue(3); }, ReusedStackSize);
  LNext.Start();
  EXPECT_EQ(LNext.WaitFor(), 3);
}

TEST(ThreadTest, AStackTheSystemCannotMapRaisesEThread) {
  EXPECT_THROW(TFnThread([](TFnThread&) {}, std::size_t{1} << 60), EThread);
  // The cache is unharmed: the next thread starts as usual.
  TFnThread t([](TFnThread& self) { self.SetReturnValue(7); }, ReusedStackSize);
  t.Start();
  EXPECT_EQ(t.WaitFor(), 7);
}

TEST(ThreadTest, NameStackPriorityAndIdentity) {
  std::string seenName;
  std::size_t seenStack = 0;
  int seenNice = 0;
  TThreadID seenId{};
  bool mainSeenAsMain = true;
  TEvent named;
  TFnThread t(
      [&](TFnThread&) {
        ASSERT_EQ(named.WaitFor(Deadline), wrSignaled);
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        seenName = buf;
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &seenStack);
        pthread_attr_destroy(&attr);
        seenNice = getpriority(PRIO_PROCESS, 0);
        seenId = TThread::CurrentThreadId();
        mainSeenAsMain = TThread::IsMainThread();
      },
      256 * 1024);
  t.SetPriority(tpLowest);  // lowering is always allowed
  t.Start();
  t.SetName(u"xПоток сервера");  // UTF-8 cut to at most 15 bytes on a character boundary
  named.SetEvent();
  t.WaitFor();
  EXPECT_EQ(seenName, "xПоток с");  // 14 bytes: the next letter would end at byte 16
  EXPECT_EQ(seenStack, 256 * 1024 * SanitizerStackFactor);
  EXPECT_EQ(seenNice, 10);
  EXPECT_TRUE(pthread_equal(seenId, t.ThreadID()));
  EXPECT_FALSE(mainSeenAsMain);
  EXPECT_TRUE(TThread::IsMainThread());  // gtest runs tests on the program's main thread

  TFnThread high([](TFnThread&) {});
  high.SetPriority(tpTimeCritical);  // refused without privileges, and ignored
  high.Start();
  high.WaitFor();
  EXPECT_FALSE(high.FatalException());
}

}  // namespace
}  // namespace lanvex
