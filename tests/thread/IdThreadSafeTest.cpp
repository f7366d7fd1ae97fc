/*
 * Unit tests for the lock-guarded counter, pointer list and object list. The counter's change
 * methods return the value they replace. The list keeps insertion order and holds one entry per
 * pointer, and the thread holding its lock may call its operations again. The object list frees
 * its items on destruction only when set to own them, while ClearAndFree frees them either way.
 */
#include "thread/IdThreadSafe.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace lanvex {
namespace {

TEST(IdThreadSafeTest, IntegerReturnsValueBeforeChange) {
  TIdThreadSafeInteger n;
  // Each call returns the value before it: 0 becomes 1, 1 plus 5 is 6, 6 minus 1 is 5, and 5 minus
  // 10 is -5.
  EXPECT_EQ(n.Increment(), 0);
  EXPECT_EQ(n.Value(), 1);
  EXPECT_EQ(n.Increment(5), 1);
  EXPECT_EQ(n.Decrement(), 6);
  EXPECT_EQ(n.Decrement(10), 5);
  EXPECT_EQ(n.Value(), -5);
  // Incrementing past INT32_MAX wraps to INT32_MIN.
  n.SetValue(INT32_MAX);
  EXPECT_EQ(n.Increment(), INT32_MAX);
  EXPECT_EQ(n.Value(), INT32_MIN);
}

TEST(IdThreadSafeTest, IntegerCountsEveryChangeFromManyThreads) {
  constexpr int LThreadCount = 4, LSteps = 20000;
  TIdThreadSafeInteger n;
  std::vector<std::thread> LThreads;
  LThreads.reserve(LThreadCount);
  for (int t = 0; t < LThreadCount; ++t)
    LThreads.emplace_back([&] {
      for (int i = 0; i < LSteps; ++i) {
        // Each step adds 2 and takes 1, a net gain of 1. The total of 4 × 20000 = 80000 therefore
        // holds only if no thread's change is lost.
        n.Increment(2);
        n.Decrement();
      }
    });
  for (auto& t : LThreads) t.join();
  EXPECT_EQ(n.Value(), LThreadCount * LSteps);
}

TEST(IdThreadSafeTest, ListKeepsOrderIgnoresDuplicatesAndRemovesFirst) {
  int a = 0, b = 0, c = 0;
  TIdThreadSafeList<int> LList;
  EXPECT_TRUE(LList.IsEmpty());
  EXPECT_FALSE(LList.IsCountLessThan(0));
  EXPECT_EQ(LList.Pop(), nullptr);
  EXPECT_EQ(LList.Pull(), nullptr);
  LList.Add(&a);
  LList.Add(&b);
  // Adding a pointer that is already listed is ignored, so four adds leave three items.
  LList.Add(&a);
  LList.Add(&c);
  EXPECT_EQ(LList.Count(), 3);
  EXPECT_FALSE(LList.IsEmpty());
  EXPECT_TRUE(LList.IsCountLessThan(4));
  EXPECT_FALSE(LList.IsCountLessThan(3));
  // The static form reports true for a null list even with a limit of 0, unlike the empty instance
  // above.
  EXPECT_TRUE(TIdThreadSafeList<int>::IsCountLessThan(nullptr, 0));
  LList.Remove(&b);
  // With b removed the list is a, c: Pull returns the first entry, and Pop then takes the only one
  // left.
  EXPECT_EQ(LList.Pull(), &a);
  EXPECT_EQ(LList.Pop(), &c);
  EXPECT_TRUE(LList.IsEmpty());

  TIdThreadSafeList<int> LCopy;
  LCopy.Add(&c);
  LList.Add(&a);
  LList.Add(&b);
  // Assign replaces LCopy's previous content (c) with LList's items, in LList's order.
  LCopy.Assign(LList);
  // LockList hands out the underlying vector with the lock held, so UnlockList must follow.
  EXPECT_EQ(LCopy.LockList(), (std::vector<int*>{&a, &b}));
  LCopy.UnlockList();
}

TEST(IdThreadSafeTest, HolderOfTheListMayCallItsOperations) {
  int a = 0;
  TIdThreadSafeList<int> LList;
  std::atomic<bool> LAdded{false};
  // This thread holds the lock, yet its own Add and Count below proceed without deadlock.
  auto& LItems = LList.LockList();
  LList.Add(&a);
  EXPECT_EQ(LList.Count(), 1);
  std::thread LOther([&] {
    LList.Add(&a);
    LList.Remove(&a);
    LAdded = true;
  });
  // The other thread is blocked until the list is unlocked.
  EXPECT_EQ(LItems.size(), 1u);
  EXPECT_FALSE(LAdded.load());
  LList.UnlockList();
  LOther.join();
  EXPECT_TRUE(LAdded.load());
  EXPECT_TRUE(LList.IsEmpty());
}

TEST(IdThreadSafeTest, ConcurrentAddAndRemoveLeaveAConsistentList) {
  constexpr std::size_t LThreadCount = 4, LItemCount = 64;
  std::array<int, LItemCount> LObjects{};
  TIdThreadSafeList<int> LList;
  std::vector<std::thread> LThreads;
  for (std::size_t t = 0; t < LThreadCount; ++t)
    LThreads.emplace_back([&, t] {
      for (int LRound = 0; LRound < 50; ++LRound)
        for (std::size_t i = 0; i < LItemCount; ++i) {
          LList.Add(&LObjects[i]);
          // Thread t also removes the neighbour of every other item, so adds and removes of the
          // same pointers interleave across threads.
          if ((i + t) % 2 == 0) LList.Remove(&LObjects[(i + 1) % LItemCount]);
        }
    });
  for (auto& t : LThreads) t.join();
  auto& LItems = LList.LockList();
  std::vector<int*> LSorted(LItems);
  LList.UnlockList();
  std::sort(LSorted.begin(), LSorted.end());
  // Whatever the interleaving, no pointer appears twice and there are never more entries than the
  // 64 objects.
  EXPECT_EQ(std::adjacent_find(LSorted.begin(), LSorted.end()), LSorted.end());
  EXPECT_LE(LSorted.size(), static_cast<std::size_t>(LItemCount));
}

struct Counted {
  explicit Counted(int& AFreed) : Freed(AFreed) {}
  ~Counted() { ++Freed; }
  int& Freed;
};

TEST(IdThreadSafeTest, ObjectListFreesItemsOnlyWhenItOwnsThem) {
  int LFreed = 0;
  Counted LKept(LFreed);
  {
    // A default object list does not own its items, so destroying it leaves LKept alone.
    TIdThreadSafeObjectList<Counted> LList;
    EXPECT_FALSE(LList.OwnsObjects());
    LList.Add(&LKept);
  }
  EXPECT_EQ(LFreed, 0);
  {
    TIdThreadSafeObjectList<Counted> LList;
    LList.SetOwnsObjects(true);
    // With ownership on, the list deletes both heap items when it goes out of scope.
    LList.Add(new Counted(LFreed));
    LList.Add(new Counted(LFreed));
  }
  EXPECT_EQ(LFreed, 2);
  TIdThreadSafeObjectList<Counted> LList;
  LList.Add(new Counted(LFreed));
  // ClearAndFree deletes the item although this list was never set to own objects.
  LList.ClearAndFree();
  EXPECT_EQ(LFreed, 3);
  EXPECT_TRUE(LList.IsEmpty());
}

}  // namespace
}  // namespace lanvex
