/*
 * Tests the thread-safe integer and lists. Increment and Decrement return the value from before
 * the change and wrap at the 32-bit limits, and concurrent changes are all counted. The list keeps
 * insertion order, ignores duplicate adds, and lets the thread holding its lock call its own
 * operations while other threads wait. The object list frees its items on destruction only when it
 * owns them; ClearAndFree frees them regardless.
 */
#include "tcp/IdThreadSafe.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace lanvex {
namespace {

TEST(IdThreadSafeTest, IntegerReturnsValueBeforeChange) {
  TIdThreadSafeInteger n;
  EXPECT_EQ(n.Increment(), 0);
  EXPECT_EQ(n.Value(), 1);
  EXPECT_EQ(n.Increment(5), 1);
  EXPECT_EQ(n.Decrement(), 6);
  EXPECT_EQ(n.Decrement(10), 5);
  EXPECT_EQ(n.Value(), -5);
  // The integer wraps: INT32_MAX plus 1 gives INT32_MIN, and Increment still returns the old
  // INT32_MAX.
  n.SetValue(INT32_MAX);
  EXPECT_EQ(n.Increment(), INT32_MAX);
  EXPECT_EQ(n.Value(), INT32_MIN);
}

// Each step adds 2 and subtracts 1, a net +1, so with no lost updates the result is 4 × 20000 =
// 80000.
TEST(IdThreadSafeTest, IntegerCountsEveryChangeFromManyThreads) {
  constexpr int Threads = 4, Steps = 20000;
  TIdThreadSafeInteger n;
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < Steps; ++i) {
        n.Increment(2);
        n.Decrement();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(n.Value(), Threads * Steps);
}

TEST(IdThreadSafeTest, ListKeepsOrderIgnoresDuplicatesAndRemovesFirst) {
  int a = 0, b = 0, c = 0;
  TIdThreadSafeList<int> list;
  EXPECT_TRUE(list.IsEmpty());
  // An empty list is not below a count of 0, while the static form treats a null list as below 0.
  EXPECT_FALSE(list.IsCountLessThan(0));
  EXPECT_EQ(list.Pop(), nullptr);
  EXPECT_EQ(list.Pull(), nullptr);
  list.Add(&a);
  list.Add(&b);
  // Adding &a a second time is ignored, so the count is 3, not 4.
  list.Add(&a);
  list.Add(&c);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_FALSE(list.IsEmpty());
  EXPECT_TRUE(list.IsCountLessThan(4));
  EXPECT_FALSE(list.IsCountLessThan(3));
  EXPECT_TRUE(TIdThreadSafeList<int>::IsCountLessThan(nullptr, 0));
  list.Remove(&b);
  // After b is removed, Pull takes the first item (a) and Pop takes the last (c).
  EXPECT_EQ(list.Pull(), &a);
  EXPECT_EQ(list.Pop(), &c);
  EXPECT_TRUE(list.IsEmpty());

  TIdThreadSafeList<int> copy;
  copy.Add(&c);
  list.Add(&a);
  list.Add(&b);
  // Assign replaces what copy held, so c is gone and only a and b remain.
  copy.Assign(list);
  EXPECT_EQ(copy.LockList(), (std::vector<int*>{&a, &b}));
  copy.UnlockList();
}

TEST(IdThreadSafeTest, HolderOfTheListMayCallItsOperations) {
  int a = 0;
  TIdThreadSafeList<int> list;
  std::atomic<bool> added{false};
  // The thread holding the lock can still call Add and Count on the same list without blocking
  // itself.
  auto& items = list.LockList();
  list.Add(&a);
  EXPECT_EQ(list.Count(), 1);
  std::thread other([&] {
    list.Add(&a);
    list.Remove(&a);
    added = true;
  });
  // The other thread is blocked until the list is unlocked.
  EXPECT_EQ(items.size(), 1u);
  EXPECT_FALSE(added.load());
  list.UnlockList();
  other.join();
  EXPECT_TRUE(added.load());
  EXPECT_TRUE(list.IsEmpty());
}

// Four threads add and remove at once. Afterwards no pointer may appear twice, and at most Items
// distinct pointers can remain.
TEST(IdThreadSafeTest, ConcurrentAddAndRemoveLeaveAConsistentList) {
  constexpr std::size_t Threads = 4, Items = 64;
  std::array<int, Items> objects{};
  TIdThreadSafeList<int> list;
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < Threads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round)
        for (std::size_t i = 0; i < Items; ++i) {
          list.Add(&objects[i]);
          // For half of the iterations, the next object is removed even though it may not be in
          // the list.
          if ((i + t) % 2 == 0) list.Remove(&objects[(i + 1) % Items]);
        }
    });
  for (auto& t : threads) t.join();
  auto& items = list.LockList();
  std::vector<int*> sorted(items);
  list.UnlockList();
  std::sort(sorted.begin(), sorted.end());
  // Once the pointers are sorted, duplicates would sit next to each other; adjacent_find finding
  // none shows there are no duplicates.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_LE(sorted.size(), static_cast<std::size_t>(Items));
}

// Adds 1 to a shared counter when destroyed, so a test can count how many items a list freed.
struct Counted {
  explicit Counted(int& AFreed) : Freed(AFreed) {}
  ~Counted() { ++Freed; }
  int& Freed;
};

TEST(IdThreadSafeTest, ObjectListFreesItemsOnlyWhenItOwnsThem) {
  int freed = 0;
  Counted kept(freed);
  {
    TIdThreadSafeObjectList<Counted> list;
    EXPECT_FALSE(list.OwnsObjects());
    list.Add(&kept);
  }
  EXPECT_EQ(freed, 0);
  {
    TIdThreadSafeObjectList<Counted> list;
    list.SetOwnsObjects(true);
    list.Add(new Counted(freed));
    list.Add(new Counted(freed));
  }
  EXPECT_EQ(freed, 2);
  TIdThreadSafeObjectList<Counted> list;
  list.Add(new Counted(freed));
  // ClearAndFree frees the item even though this list does not own its objects, which brings the
  // count from 2 to 3.
  list.ClearAndFree();
  EXPECT_EQ(freed, 3);
  EXPECT_TRUE(list.IsEmpty());
}

}  // namespace
}  // namespace lanvex
