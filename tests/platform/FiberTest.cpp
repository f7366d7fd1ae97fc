/*
 * Runs fibers cooperatively on the test thread through a small queue host, checking interleaving
 * order, per-fiber identity and exception state, and how locks and events wait on a fiber.
 * TQueueHost keeps the boxed bodies, the fibers and a FIFO ready queue; Spawn queues a fiber,
 * RunAll resumes queued fibers until none remain, and Yield or Sleep put the current fiber at the
 * back before suspending it. The stack pool tests check slab growth, reuse order and the guard
 * page below each stack.
 */
#include "platform/Fiber.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Sync.h"

namespace lanvex {
namespace {

// The smallest host: a run queue of fibers on the test's thread. Sleep and Yield both requeue.
class TQueueHost final : public TFiberHost {
 public:
  // Sanitizer builds get four times the stack per fiber.
  explicit TQueueHost(std::size_t AStackSize = 256 * 1024 * Id_SanitizerFactor)
      : FPool(AStackSize) {}
  // Runs before the members are destroyed, so every stack goes back to FPool while the pool still
  // exists.
  ~TQueueHost() {
    for (auto& LFiber : FFibers) FPool.Release(&LFiber->Stack());
  }

  // The body is boxed on the heap so its address stays fixed while FBodies grows; the capture-free
  // trampoline turns that address back into the function and calls it. The last argument is 0x1000
  // plus the fiber's index, so it differs for every spawned fiber.
  TFiber* Spawn(std::function<void()> ABody) {
    FBodies.push_back(std::make_unique<std::function<void()>>(std::move(ABody)));
    FFibers.push_back(std::make_unique<TFiber>(
        *FPool.Acquire(), this, [](void* A) { (*static_cast<std::function<void()>*>(A))(); },
        FBodies.back().get(), 0x1000 + FFibers.size()));
    FReady.push_back(FFibers.back().get());
    return FFibers.back().get();
  }
  // Strict FIFO: a fiber only comes back by pushing itself in Yield, so a finished fiber drops
  // out; an exception that escapes Resume leaves RunAll with the rest of the queue unrun.
  void RunAll() {
    while (!FReady.empty()) {
      TFiber* LFiber = FReady.front();
      FReady.pop_front();
      LFiber->Resume();
    }
  }

  // This host has no descriptor support, so any descriptor wait throws.
  bool WaitDescriptor(int, short, int) override { throw EFiber(u"no descriptors here"); }
  TFiberReadiness DescriptorReadiness(int, short) override { return frUnknown; }
  void SetDescriptorReadiness(int, short, TFiberReadiness) override {}
  void ForgetDescriptor(int) override {}
  // The duration is ignored; the lock check runs first, so sleeping with a lock held throws before
  // any switch.
  void Sleep(std::uint32_t) override {
    CheckNoLocksHeld();
    Yield();
  }
  void Yield() override {
    // Queued before suspending, so the fiber runs again after every fiber already waiting.
    FReady.push_back(CurrentFiber());
    CurrentFiber()->Suspend();
  }

  TFiberStackPool FPool;

 private:
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr std::size_t Id_SanitizerFactor = 4;
#else
  static constexpr std::size_t Id_SanitizerFactor = 1;
#endif
  std::vector<std::unique_ptr<std::function<void()>>> FBodies;
  std::vector<std::unique_ptr<TFiber>> FFibers;
  std::deque<TFiber*> FReady;
};

TEST(FiberTest, FibersInterleaveOnTheirThreadWithIdentitiesOfTheirOwn) {
  TQueueHost LHost;
  std::vector<std::string> LTrace;
  std::vector<TExecutionId> LIds;
  const auto LThread = std::this_thread::get_id();
  for (const char* LName : {"a", "b"}) {
    LHost.Spawn([&, LName] {
      EXPECT_EQ(std::this_thread::get_id(), LThread);
      LIds.push_back(CurrentExecutionId());
      LTrace.push_back(std::string(LName) + "1");
      FiberYield();
      LTrace.push_back(std::string(LName) + "2");
    });
  }
  LHost.RunAll();
  // FIFO order gives a1, b1, then each fiber's second half after the other's first.
  EXPECT_EQ(LTrace, (std::vector<std::string>{"a1", "b1", "a2", "b2"}));
  ASSERT_EQ(LIds.size(), 2u);
  EXPECT_NE(LIds[0], LIds[1]);
  // The thread itself has an identity distinct from its fibers, and after RunAll no fiber is
  // current.
  EXPECT_NE(LIds[0], CurrentExecutionId());
  EXPECT_EQ(CurrentFiber(), nullptr);
}

TEST(FiberTest, ResumeRaisesWhatEscapedTheBodyAndRefusesAFinishedFiber) {
  TQueueHost LHost;
  TFiber* LFiber = LHost.Spawn([] { throw std::runtime_error("escaped"); });
  EXPECT_THROW(LHost.RunAll(), std::runtime_error);
  EXPECT_TRUE(LFiber->Finished());
  EXPECT_THROW(LFiber->Resume(), EFiber);
}

// The first fiber is switched out inside a catch handler while the second throws and catches; the
// bare rethrow must still find "first", and the second fiber must see no exception in flight.
TEST(FiberTest, AFiberSuspendedInACatchBlockKeepsItsOwnException) {
  TQueueHost LHost;
  std::string LRethrown;
  int LUncaughtSeen = -1;
  LHost.Spawn([&] {
    try {
      try {
        throw std::runtime_error("first");
      } catch (...) {
        FiberYield();  // the other fiber throws and catches meanwhile
        throw;
      }
    } catch (const std::runtime_error& E) {
      LRethrown = E.what();
    }
  });
  LHost.Spawn([&] {
    try {
      throw std::logic_error("second");
    } catch (const std::logic_error&) {
      LUncaughtSeen = std::uncaught_exceptions();
    }
  });
  LHost.RunAll();
  EXPECT_EQ(LRethrown, "first");
  EXPECT_EQ(LUncaughtSeen, 0);
}

// A lock held by a switched-out fiber: another fiber of the same thread must wait for it, and
// the wait must let the holder run (or the thread would deadlock).
TEST(FiberTest, AnotherFiberOfTheThreadWaitsForALockInsteadOfEnteringIt) {
  struct TCase {
    const char* Name;
    std::function<void()> Take;
    std::function<void()> Give;
  };
  TCriticalSection LSection;
  TMutex LMutex;
  TReadWriteLock LRw;
  const std::vector<TCase> LCases = {
      {"critical section", [&] { LSection.Enter(); }, [&] { LSection.Leave(); }},
      {"mutex", [&] { LMutex.Lock(); }, [&] { LMutex.Unlock(); }},
      {"write lock", [&] { LRw.BeginWrite(); }, [&] { LRw.EndWrite(); }},
  };
  SetFiberLockCheck(false);  // the holder yields with the lock on purpose
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TQueueHost LHost;
    std::vector<std::string> LTrace;
    LHost.Spawn([&] {
      LCase.Take();
      LTrace.push_back("holder in");
      for (int i = 0; i < 3; ++i) FiberYield();
      LTrace.push_back("holder out");
      LCase.Give();
    });
    LHost.Spawn([&] {
      LCase.Take();
      LTrace.push_back("waiter in");
      LCase.Give();
    });
    LHost.RunAll();
    // The waiter is queued second, so it enters only if its wait hands control back to the holder
    // until the holder's Give.
    EXPECT_EQ(LTrace, (std::vector<std::string>{"holder in", "holder out", "waiter in"}));
  }
  SetFiberLockCheck(true);
}

TEST(FiberTest, WaitingWhileHoldingALockIsReportedWhenTheCheckIsOn) {
  TQueueHost LHost;
  TCriticalSection LSection;
  bool LReported = false;
  bool LFreeWaitPassed = false;
  // The global setting is saved and put back, so later tests see it unchanged.
  const bool LBefore = FiberLockCheck();
  SetFiberLockCheck(true);
  LHost.Spawn([&] {
    {
      TCriticalSectionGuard LGuard(LSection);
      try {
        // The guard still holds the section here, so Sleep throws EFiberLockHeld; after the
        // guard's scope the same call goes through.
        LHost.Sleep(1);
      } catch (const EFiberLockHeld&) {
        LReported = true;
      }
    }
    LHost.Sleep(1);
    LFreeWaitPassed = true;
  });
  LHost.RunAll();
  SetFiberLockCheck(LBefore);
  EXPECT_TRUE(LReported);
  EXPECT_TRUE(LFreeWaitPassed);
}

TEST(FiberTest, EventsWaitOnAFiberWithoutBlockingItsThread) {
  TQueueHost LHost;
  TEvent LEvent(false, false);
  std::vector<std::string> LTrace;
  LHost.Spawn([&] {
    EXPECT_EQ(LEvent.WaitFor(), wrSignaled);
    LTrace.push_back("woken");
  });
  LHost.Spawn([&] {
    LTrace.push_back("signal");
    LEvent.SetEvent();
  });
  LHost.RunAll();
  // The first fiber waits before the event is set; the waiter is expected only after the second
  // fiber has signaled.
  EXPECT_EQ(LTrace, (std::vector<std::string>{"signal", "woken"}));
}

TEST(FiberStackPoolTest, StacksAreReusedMostRecentFirstAndSlabsGrowOnDemand) {
  TFiberStackPool LPool(100 * 1024);
  // Stack sizes are kept to multiples of 4096.
  EXPECT_EQ(LPool.StackSize() % 4096, 0u);
  TFiberStack* LFirst = LPool.Acquire();
  // The first Acquire maps a whole slab; taking Id_StacksPerSlab more needs exactly one further
  // slab.
  EXPECT_EQ(LPool.Mapped(), TFiberStackPool::Id_StacksPerSlab);
  std::vector<TFiberStack*> LMore;
  for (std::size_t i = 0; i < TFiberStackPool::Id_StacksPerSlab; ++i)
    LMore.push_back(LPool.Acquire());
  EXPECT_EQ(LPool.Mapped(), 2 * TFiberStackPool::Id_StacksPerSlab);
  EXPECT_EQ(LPool.InUse(), TFiberStackPool::Id_StacksPerSlab + 1);
  LPool.Release(LFirst);
  // The stack released last is the next one handed out.
  EXPECT_EQ(LPool.Acquire(), LFirst);
  LPool.Release(LFirst);
  for (TFiberStack* LStack : LMore) LPool.Release(LStack);
  EXPECT_EQ(LPool.InUse(), 0u);
}

TEST(FiberStackPoolDeathTest, AnOverflowFaultsOnTheGuardPage) {
  // The threadsafe style runs the death statement in a fresh run of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TFiberStackPool LPool(64 * 1024);
  TFiberStack* LStack = LPool.Acquire();
  // Writing one byte below Low must fault on the guard page; the empty pattern accepts any output
  // from the dying child.
  EXPECT_DEATH(
      {
        volatile char* LBelow = LStack->Low - 1;
        *LBelow = 1;
      },
      "");
  LPool.Release(LStack);
}

}  // namespace
}  // namespace lanvex
