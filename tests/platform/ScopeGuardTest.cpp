/*
 * Checks TScopeGuard, which runs a clean-up at scope end unless dismissed, and TFileDescriptor,
 * which closes the descriptor it owns. Moves must hand the duty over so each clean-up or close
 * happens once, and clean-up failures must not replace an exception already in flight. The
 * descriptor tests work on the two ends of a fresh pipe.
 */
#include "platform/ScopeGuard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace lanvex {
namespace {

bool IsOpen(int AFd) {
  // F_GETFD returns -1 on a descriptor number that is not open.
  return ::fcntl(AFd, F_GETFD) != -1;
}

TEST(ScopeGuardTest, RunsOnNormalExitAndOnException) {
  int LRuns = 0;
  {
    TScopeGuard LGuard([&] { ++LRuns; });
  }
  EXPECT_EQ(LRuns, 1);
  EXPECT_THROW(
      {
        TScopeGuard guard([&] { ++LRuns; });
        throw std::runtime_error("step failed");
      },
      std::runtime_error);
  EXPECT_EQ(LRuns, 2);
}

TEST(ScopeGuardTest, DismissedGuardDoesNotRun) {
  int LRuns = 0;
  {
    TScopeGuard LGuard([&] { ++LRuns; });
    LGuard.Dismiss();
  }
  EXPECT_EQ(LRuns, 0);
}

// The move hands the clean-up to LInner, which runs it at its own scope end; LOuter's end runs
// nothing.
TEST(ScopeGuardTest, MovedFromGuardDoesNotRunTwice) {
  int LRuns = 0;
  {
    TScopeGuard LOuter([&] { ++LRuns; });
    {
      TScopeGuard LInner(std::move(LOuter));
      EXPECT_EQ(LRuns, 0);
    }
    EXPECT_EQ(LRuns, 1);
  }
  EXPECT_EQ(LRuns, 1);
}

// With nothing in flight the clean-up's exception leaves the guard's scope.
TEST(ScopeGuardTest, FailingCleanUpPropagatesOnNormalExit) {
  EXPECT_THROW({ TScopeGuard guard([] { throw std::logic_error("clean-up failed"); }); },
               std::logic_error);
}

TEST(ScopeGuardTest, FailureInFlightWinsOverFailingCleanUp) {
  int LRuns = 0;
  try {
    TScopeGuard LGuard([&] {
      ++LRuns;
      throw std::logic_error("clean-up failed");
    });
    // The clean-up throws while this exception unwinds; the test expects the original to arrive
    // and the clean-up to have run once.
    throw std::runtime_error("step failed");
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(), "step failed");
  }
  EXPECT_EQ(LRuns, 1);
}

class FileDescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe2(FPipe, O_CLOEXEC), 0); }
  // Only ends still open are closed, so a test that closed one through an owner is not closed
  // twice.
  void TearDown() override {
    for (int LFd : FPipe) {
      if (IsOpen(LFd)) ::close(LFd);
    }
  }
  int FPipe[2] = {-1, -1};
};

TEST_F(FileDescriptorTest, ClosesOnceAtScopeEnd) {
  {
    TFileDescriptor LOwner(FPipe[0]);
    EXPECT_TRUE(LOwner.Valid());
    EXPECT_TRUE(IsOpen(FPipe[0]));
  }
  EXPECT_FALSE(IsOpen(FPipe[0]));
  EXPECT_TRUE(IsOpen(FPipe[1]));
}

TEST_F(FileDescriptorTest, MovedDescriptorIsClosedByItsLastOwnerOnly) {
  TFileDescriptor LFirst(FPipe[0]);
  {
    TFileDescriptor LSecond(std::move(LFirst));
    EXPECT_FALSE(
        LFirst.Valid());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(LSecond.Get(), FPipe[0]);
  }
  EXPECT_FALSE(IsOpen(FPipe[0]));
  // The freed number is likely handed out again: the moved-from owner must not close it.
  int LAgain[2];
  ASSERT_EQ(::pipe2(LAgain, O_CLOEXEC), 0);
  // LFirst was moved from, so Reset must leave the reused numbers open.
  LFirst.Reset();
  EXPECT_TRUE(IsOpen(LAgain[0]));
  EXPECT_TRUE(IsOpen(LAgain[1]));
  ::close(LAgain[0]);
  ::close(LAgain[1]);
}

TEST_F(FileDescriptorTest, ReleasedDescriptorStaysOpen) {
  int LReleased = -1;
  {
    TFileDescriptor LOwner(FPipe[1]);
    LReleased = LOwner.Release();
    EXPECT_FALSE(LOwner.Valid());
  }
  EXPECT_EQ(LReleased, FPipe[1]);
  EXPECT_TRUE(IsOpen(FPipe[1]));
}

TEST_F(FileDescriptorTest, AssignmentClosesTheDescriptorItReplaces) {
  TFileDescriptor LOwner(FPipe[0]);
  // Move assignment closes the read end it held before taking the write end.
  LOwner = TFileDescriptor(FPipe[1]);
  EXPECT_FALSE(IsOpen(FPipe[0]));
  EXPECT_TRUE(IsOpen(FPipe[1]));
  EXPECT_EQ(LOwner.Get(), FPipe[1]);
}

}  // namespace
}  // namespace lanvex
