/*
 * Checks TMaybeOwned, which frees its object only when set to own it, using objects that count
 * their destruction. A table runs each way of replacing or handing back the object with ownership
 * on and off, and a second test checks the free at scope end under the last SetOwned.
 */
#include "platform/Owned.h"

#include <gtest/gtest.h>

#include <string>

namespace lanvex {
namespace {

// Counts its frees, so a test sees each object freed once or never.
struct TCounted {
  explicit TCounted(int& AFrees) : Frees(AFrees) {}
  ~TCounted() { ++Frees; }
  int& Frees;
};

// Only the Reset forms free the old object, and only when owned; resetting to the pointer already
// held frees nothing, and Release and Replace hand it back instead.
TEST(MaybeOwnedTest, ReplacingFreesTheOldObjectOnlyWhenOwnedAndAsked) {
  using THolder = TMaybeOwned<TCounted>;
  const struct {
    const char* Name;
    // Returns what the holder handed back, if anything.
    TCounted* (*Act)(THolder& AHolder, TCounted* ANext);
    bool FreesWhenOwned;
  } LWays[] = {
      {"Reset",
       [](THolder& A, TCounted*) -> TCounted* {
         A.Reset();
         return nullptr;
       },
       true},
      {"Reset to another",
       [](THolder& A, TCounted* ANext) -> TCounted* {
         A.Reset(ANext);
         return nullptr;
       },
       true},
      {"Reset to the same",
       [](THolder& A, TCounted*) -> TCounted* {
         A.Reset(A.Get());
         return nullptr;
       },
       false},
      {"Release", [](THolder& A, TCounted*) { return A.Release(); }, false},
      {"Replace", [](THolder& A, TCounted* ANext) { return A.Replace(ANext); }, false},
  };
  for (const auto& LWay : LWays) {
    for (const bool LOwned : {true, false}) {
      SCOPED_TRACE(std::string(LWay.Name) + (LOwned ? ", owned" : ", not owned"));
      int LFrees = 0;
      int LNextFrees = 0;
      auto* LFirst = new TCounted(LFrees);
      auto* LNext = new TCounted(LNextFrees);
      {
        THolder LHolder(LOwned, LFirst);
        TCounted* LHandedBack = LWay.Act(LHolder, LNext);
        EXPECT_EQ(LFrees, LOwned && LWay.FreesWhenOwned ? 1 : 0);
        EXPECT_EQ(LNextFrees, 0);
        // The Reset forms hand nothing back, so only the others are checked against the first
        // object.
        if (LHandedBack != nullptr) {
          EXPECT_EQ(LHandedBack, LFirst);
        }
        EXPECT_EQ(LHolder.Owned(), LOwned) << "the setting is the holder's, not the object's";
        (void)LHolder.Release();  // what is left is freed by the test below
      }
      // The holder did not free the first object, so the test must.
      if (LFrees == 0) delete LFirst;
      delete LNext;
    }
  }
}

TEST(MaybeOwnedTest, TheHolderFreesAnOwnedObjectWhenItGoes) {
  for (const bool LOwned : {true, false}) {
    int LFrees = 0;
    auto* LObject = new TCounted(LFrees);
    {
      // Built with the opposite setting so SetOwned really changes it.
      TMaybeOwned<TCounted> LHolder(!LOwned, LObject);
      LHolder.SetOwned(LOwned);  // the last setting counts
      EXPECT_EQ(LHolder->Frees, 0);
    }
    EXPECT_EQ(LFrees, LOwned ? 1 : 0);
    if (!LOwned) delete LObject;
  }
}

}  // namespace
}  // namespace lanvex
