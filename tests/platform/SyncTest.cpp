/*
 * Checks the locking primitives under real threads: a reentrant critical section, a read-write
 * lock, and manual- and auto-reset events. Cross-thread claims are probed from short-lived
 * std::threads. Brief sleeps, or the WaitUntil poller, stand in for "has not happened yet", so a
 * thread that wrongly blocks shows up as a failed expectation or a 5 s timeout instead of a hang.
 * The read-write tests pin down three rules: the writer may nest both writes and reads, nested
 * reads pass a waiting writer, and unbalanced End calls throw ELockError.
 */
#include "platform/Sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace lanvex {
namespace {

using namespace std::chrono_literals;

// Spins (with short sleeps) until ACondition holds or 5 seconds pass.
bool WaitUntil(const std::function<bool()>& ACondition) {
  // steady_clock keeps wall-clock changes from shortening or stretching the 5 s limit.
  const auto LDeadline = std::chrono::steady_clock::now() + 5s;
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() > LDeadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(CriticalSectionTest, ReentrantForItsHolderAndExclusiveForOthers) {
  TCriticalSection LCs;
  LCs.Enter();
  LCs.Enter();
  std::atomic<int> LOtherGotIt{-1};
  // This thread holds the section twice, so a TryEnter from another thread must fail; the join
  // comes before the check.
  std::thread([&] { LOtherGotIt = LCs.TryEnter() ? 1 : 0; }).join();
  EXPECT_EQ(LOtherGotIt, 0);
  LCs.Leave();
  // One Leave drops the count from 2 to 1, so the section is still held.
  std::thread([&] { LOtherGotIt = LCs.TryEnter() ? 1 : 0; }).join();
  EXPECT_EQ(LOtherGotIt, 0);  // still held once
  LCs.Leave();
  std::thread([&] {
    LOtherGotIt = LCs.TryEnter() ? 1 : 0;
    // The other thread leaves only if it got in, so the section is free again for the counter
    // loop.
    if (LOtherGotIt == 1) LCs.Leave();
  }).join();
  EXPECT_EQ(LOtherGotIt, 1);

  long LCounter = 0;  // unguarded increments would race (and TSan would say so)
  std::vector<std::thread> LThreads;
  for (int t = 0; t < 4; ++t) {
    LThreads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        // lock_guard works because the section offers lock and unlock; the second guard re-enters
        // on the same thread. With 4 threads doing 10000 increments each, the expected total is
        // 40000.
        std::lock_guard<TCriticalSection> LGuard(LCs);
        std::lock_guard<TCriticalSection> LAgain(LCs);
        ++LCounter;
      }
    });
  }
  for (auto& t : LThreads) t.join();
  EXPECT_EQ(LCounter, 40000);
}

TEST(ReadWriteLockTest, WriterMayTakeWriteAndReadAgain) {
  TReadWriteLock LLock;
  LLock.BeginWrite();
  EXPECT_TRUE(LLock.IsWriter());
  // The writer nests a second write and two reads; each End undoes one level, and one write level
  // remains after these calls.
  LLock.BeginWrite();
  LLock.BeginRead();
  LLock.BeginRead();
  LLock.EndRead();
  LLock.EndWrite();
  EXPECT_TRUE(LLock.IsWriter());
  LLock.EndRead();
  // Still the writer: another thread can take neither side.
  std::atomic<bool> LOtherRead{false};
  std::thread LReader([&] {
    TReadLockGuard LGuard(LLock);
    LOtherRead = true;
  });
  // 20 ms gives the reader time to reach the lock; it must still be blocked while the write side
  // is held.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(LOtherRead);
  LLock.EndWrite();
  LReader.join();
  EXPECT_TRUE(LOtherRead);
  EXPECT_FALSE(LLock.IsWriter());
}

// The shape of a collection whose Clear (under the write lock) frees items that take the lock
// again to remove themselves.
TEST(ReadWriteLockTest, NestedWriteInsideAClearDoesNotDeadlock) {
  struct TList {
    TReadWriteLock Lock;
    std::vector<int> Accepted{1, 2, 3};
    void Remove(int AItem) {
      TWriteLockGuard LGuard(Lock);
      std::erase(Accepted, AItem);
    }
    std::size_t Count() {
      TReadLockGuard LGuard(Lock);
      return Accepted.size();
    }
    void Clear() {
      TWriteLockGuard LGuard(Lock);
      // Iterates a copy because Remove erases from Accepted. Remove and Count take the lock again
      // while Clear holds the write side, which is the nesting being tested.
      for (int LItem : std::vector<int>(Accepted)) Remove(LItem);
      EXPECT_EQ(Count(), 0u);
    }
  } LList;
  std::thread t([&] { LList.Clear(); });
  t.join();
  EXPECT_EQ(LList.Count(), 0u);
}

TEST(ReadWriteLockTest, ReadersShareAndNestedReadsPassAWaitingWriter) {
  TReadWriteLock LLock;
  std::atomic<int> LReadersIn{0};
  std::atomic<bool> LWriterIn{false};
  std::atomic<bool> LRelease{false};
  std::atomic<bool> LNestedDone{false};

  std::thread LFirst([&] {
    TReadLockGuard LOuter(LLock);
    ++LReadersIn;
    // Hold until the writer queues up, then read again: that must not wait for the writer.
    while (!LRelease) std::this_thread::sleep_for(1ms);
    TReadLockGuard LInner(LLock);
    LNestedDone = true;
    // The nested read was granted while the writer waited, so the writer cannot have got in yet.
    EXPECT_FALSE(LWriterIn);
  });
  std::thread LSecond([&] {
    TReadLockGuard LGuard(LLock);
    ++LReadersIn;
    while (!LRelease) std::this_thread::sleep_for(1ms);
  });
  // Asserts so the test stops if the two readers never hold the lock together.
  ASSERT_TRUE(WaitUntil([&] { return LReadersIn == 2; }));  // both read at once

  std::thread LWriter([&] {
    TWriteLockGuard LGuard(LLock);
    LWriterIn = true;
  });
  // Lets the writer queue behind the two readers before they are released.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(LWriterIn);
  LRelease = true;
  LFirst.join();
  LSecond.join();
  LWriter.join();
  EXPECT_TRUE(LNestedDone);
  EXPECT_TRUE(LWriterIn);
}

TEST(ReadWriteLockTest, MisuseRaisesInsteadOfHanging) {
  TReadWriteLock LLock;
  // With nothing held, both End calls throw instead of driving the counts negative.
  EXPECT_THROW(LLock.EndRead(), ELockError);
  EXPECT_THROW(LLock.EndWrite(), ELockError);
  LLock.BeginRead();
  // A reader asking to write would wait on itself, so the lock throws instead.
  EXPECT_THROW(LLock.BeginWrite(), ELockError);
  LLock.EndRead();
  LLock.BeginWrite();  // free again
  LLock.EndWrite();
}

TEST(ReadWriteLockTest, ManyThreadsNeverSeeAWriterBesideAnyoneElse) {
  TReadWriteLock LLock;
  std::atomic<int> LReaders{0};
  std::atomic<int> LWriters{0};
  std::atomic<int> LViolations{0};
  long LShared = 0;  // written only under the write side
  constexpr int LThreadCount = 6;
  constexpr int LRounds = 2000;
  std::vector<std::thread> LThreads;
  for (int t = 0; t < LThreadCount; ++t) {
    LThreads.emplace_back([&, t] {
      for (int i = 0; i < LRounds; ++i) {
        // (i + t) % 4 == 0 makes one round in four a write for each thread: 6 × 2000 / 4 = 3000
        // increments of LShared.
        if ((i + t) % 4 == 0) {
          TWriteLockGuard w(LLock);
          // A writer count other than 1, or any reader inside, means the write side was shared.
          if (++LWriters != 1 || LReaders != 0) ++LViolations;
          {
            TWriteLockGuard LAgain(LLock);
            TReadLockGuard LReadToo(LLock);
            ++LShared;
          }
          --LWriters;
        } else {
          TReadLockGuard r(LLock);
          ++LReaders;
          if (LWriters != 0) ++LViolations;
          {
            TReadLockGuard LNested(LLock);
            volatile long LSeen = LShared;
            (void)LSeen;
          }
          --LReaders;
        }
      }
    });
  }
  for (auto& LTh : LThreads) LTh.join();
  EXPECT_EQ(LViolations, 0);
  EXPECT_EQ(LShared, LThreadCount * LRounds / 4);
}

TEST(EventTest, ManualResetReleasesAllAndStaysSignalled) {
  TEvent LEvent(true, false);
  EXPECT_EQ(LEvent.WaitFor(10), wrTimeout);
  std::atomic<int> LWoken{0};
  std::vector<std::thread> LWaiters;
  for (int i = 0; i < 3; ++i) {
    LWaiters.emplace_back([&] {
      if (LEvent.WaitFor(5000) == wrSignaled) ++LWoken;
    });
  }
  // Some waiters may start waiting only after SetEvent; a manual-reset event stays signalled, so
  // they still return wrSignaled.
  LEvent.SetEvent();
  for (auto& w : LWaiters) w.join();
  EXPECT_EQ(LWoken, 3);
  EXPECT_EQ(LEvent.WaitFor(0), wrSignaled);
  LEvent.ResetEvent();
  EXPECT_EQ(LEvent.WaitFor(0), wrTimeout);
}

TEST(EventTest, AutoResetReleasesOneWaiterPerSignal) {
  // Auto reset and initially signalled, as the next two waits show.
  TEvent LEvent(false, true);
  EXPECT_EQ(LEvent.WaitFor(0), wrSignaled);
  EXPECT_EQ(LEvent.WaitFor(0), wrTimeout);  // consumed by the first wait

  std::atomic<int> LWoken{0};
  std::vector<std::thread> LWaiters;
  for (int i = 0; i < 2; ++i) {
    LWaiters.emplace_back([&] {
      if (LEvent.WaitFor(Id_InfiniteWait) == wrSignaled) ++LWoken;
    });
  }
  LEvent.SetEvent();
  ASSERT_TRUE(WaitUntil([&] { return LWoken == 1; }));
  // After one waiter wakes, 20 ms confirms the other is still waiting, since a single signal was
  // consumed.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(LWoken, 1);
  LEvent.SetEvent();
  for (auto& w : LWaiters) w.join();
  EXPECT_EQ(LWoken, 2);
}

}  // namespace
}  // namespace lanvex
