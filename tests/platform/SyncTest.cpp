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
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(CriticalSectionTest, ReentrantForItsHolderAndExclusiveForOthers) {
  TCriticalSection cs;
  cs.Enter();
  cs.Enter();
  std::atomic<int> otherGotIt{-1};
  std::thread([&] { otherGotIt = cs.TryEnter() ? 1 : 0; }).join();
  EXPECT_EQ(otherGotIt, 0);
  cs.Leave();
  std::thread([&] { otherGotIt = cs.TryEnter() ? 1 : 0; }).join();
  EXPECT_EQ(otherGotIt, 0);  // still held once
  cs.Leave();
  std::thread([&] {
    otherGotIt = cs.TryEnter() ? 1 : 0;
    if (otherGotIt == 1) cs.Leave();
  }).join();
  EXPECT_EQ(otherGotIt, 1);

  long counter = 0;  // unguarded increments would race (and TSan would say so)
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        std::lock_guard<TCriticalSection> guard(cs);
        std::lock_guard<TCriticalSection> again(cs);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
}

TEST(ReadWriteLockTest, WriterMayTakeWriteAndReadAgain) {
  TReadWriteLock lock;
  lock.BeginWrite();
  EXPECT_TRUE(lock.IsWriter());
  lock.BeginWrite();
  lock.BeginRead();
  lock.BeginRead();
  lock.EndRead();
  lock.EndWrite();
  EXPECT_TRUE(lock.IsWriter());
  lock.EndRead();
  // Still the writer: another thread can take neither side.
  std::atomic<bool> otherRead{false};
  std::thread reader([&] {
    TReadLockGuard guard(lock);
    otherRead = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(otherRead);
  lock.EndWrite();
  reader.join();
  EXPECT_TRUE(otherRead);
  EXPECT_FALSE(lock.IsWriter());
}

// The shape of a collection whose Clear (under the write lock) frees items that take the lock
// again to remove themselves.
TEST(ReadWriteLockTest, NestedWriteInsideAClearDoesNotDeadlock) {
  struct TList {
    TReadWriteLock Lock;
    std::vector<int> Accepted{1, 2, 3};
    void Remove(int AItem) {
      TWriteLockGuard guard(Lock);
      std::erase(Accepted, AItem);
    }
    std::size_t Count() {
      TReadLockGuard guard(Lock);
      return Accepted.size();
    }
    void Clear() {
      TWriteLockGuard guard(Lock);
      for (int item : std::vector<int>(Accepted)) Remove(item);
      EXPECT_EQ(Count(), 0u);
    }
  } list;
  std::thread t([&] { list.Clear(); });
  t.join();
  EXPECT_EQ(list.Count(), 0u);
}

TEST(ReadWriteLockTest, ReadersShareAndNestedReadsPassAWaitingWriter) {
  TReadWriteLock lock;
  std::atomic<int> readersIn{0};
  std::atomic<bool> writerIn{false};
  std::atomic<bool> release{false};
  std::atomic<bool> nestedDone{false};

  std::thread first([&] {
    TReadLockGuard outer(lock);
    ++readersIn;
    // Hold until the writer queues up, then read again: that must not wait for the writer.
    while (!release) std::this_thread::sleep_for(1ms);
    TReadLockGuard inner(lock);
    nestedDone = true;
    EXPECT_FALSE(writerIn);
  });
  std::thread second([&] {
    TReadLockGuard guard(lock);
    ++readersIn;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(WaitUntil([&] { return readersIn == 2; }));  // both read at once

  std::thread writer([&] {
    TWriteLockGuard guard(lock);
    writerIn = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(writerIn);
  release = true;
  first.join();
  second.join();
  writer.join();
  EXPECT_TRUE(nestedDone);
  EXPECT_TRUE(writerIn);
}

TEST(ReadWriteLockTest, MisuseRaisesInsteadOfHanging) {
  TReadWriteLock lock;
  EXPECT_THROW(lock.EndRead(), ELockError);
  EXPECT_THROW(lock.EndWrite(), ELockError);
  lock.BeginRead();
  EXPECT_THROW(lock.BeginWrite(), ELockError);
  lock.EndRead();
  lock.BeginWrite();  // free again
  lock.EndWrite();
}

TEST(ReadWriteLockTest, ManyThreadsNeverSeeAWriterBesideAnyoneElse) {
  TReadWriteLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
  long shared = 0;  // written only under the write side
  constexpr int Threads = 6;
  constexpr int Rounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < Rounds; ++i) {
        if ((i + t) % 4 == 0) {
          TWriteLockGuard w(lock);
          if (++writers != 1 || readers != 0) ++violations;
          {
            TWriteLockGuard again(lock);
            TReadLockGuard readToo(lock);
            ++shared;
          }
          --writers;
        } else {
          TReadLockGuard r(lock);
          ++readers;
          if (writers != 0) ++violations;
          {
            TReadLockGuard nested(lock);
            volatile long seen = shared;
            (void)seen;
          }
          --readers;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(shared, Threads * Rounds / 4);
}

TEST(EventTest, ManualResetReleasesAllAndStaysSignalled) {
  TEvent event(true, false);
  EXPECT_EQ(event.WaitFor(10), wrTimeout);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (event.WaitFor(5000) == wrSignaled) ++woken;
    });
  }
  event.SetEvent();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(event.WaitFor(0), wrSignaled);
  event.ResetEvent();
  EXPECT_EQ(event.WaitFor(0), wrTimeout);
}

TEST(EventTest, AutoResetReleasesOneWaiterPerSignal) {
  TEvent event(false, true);
  EXPECT_EQ(event.WaitFor(0), wrSignaled);
  EXPECT_EQ(event.WaitFor(0), wrTimeout);  // consumed by the first wait

  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (event.WaitFor(InfiniteWait) == wrSignaled) ++woken;
    });
  }
  event.SetEvent();
  ASSERT_TRUE(WaitUntil([&] { return woken == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken, 1);
  event.SetEvent();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woken, 2);
}

}  // namespace
}  // namespace lanvex
