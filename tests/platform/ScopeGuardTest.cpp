#include "platform/ScopeGuard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace lanvex {
namespace {

bool IsOpen(int AFd) {
  return ::fcntl(AFd, F_GETFD) != -1;
}

TEST(ScopeGuardTest, RunsOnNormalExitAndOnException) {
  int runs = 0;
  {
    TScopeGuard guard([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  EXPECT_THROW(
      {
        TScopeGuard guard([&] { ++runs; });
        throw std::runtime_error("step failed");
      },
      std::runtime_error);
  EXPECT_EQ(runs, 2);
}

TEST(ScopeGuardTest, DismissedGuardDoesNotRun) {
  int runs = 0;
  {
    TScopeGuard guard([&] { ++runs; });
    guard.Dismiss();
  }
  EXPECT_EQ(runs, 0);
}

TEST(ScopeGuardTest, MovedFromGuardDoesNotRunTwice) {
  int runs = 0;
  {
    TScopeGuard outer([&] { ++runs; });
    {
      TScopeGuard inner(std::move(outer));
      EXPECT_EQ(runs, 0);
    }
    EXPECT_EQ(runs, 1);
  }
  EXPECT_EQ(runs, 1);
}

TEST(ScopeGuardTest, FailingCleanUpPropagatesOnNormalExit) {
  EXPECT_THROW({ TScopeGuard guard([] { throw std::logic_error("clean-up failed"); }); },
               std::logic_error);
}

TEST(ScopeGuardTest, FailureInFlightWinsOverFailingCleanUp) {
  int runs = 0;
  try {
    TScopeGuard guard([&] {
      ++runs;
      throw std::logic_error("clean-up failed");
    });
    throw std::runtime_error("step failed");
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(), "step failed");
  }
  EXPECT_EQ(runs, 1);
}

class FileDescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe2(FPipe, O_CLOEXEC), 0); }
  void TearDown() override {
    for (int fd : FPipe) {
      if (IsOpen(fd)) ::close(fd);
    }
  }
  int FPipe[2] = {-1, -1};
};

TEST_F(FileDescriptorTest, ClosesOnceAtScopeEnd) {
  {
    TFileDescriptor owner(FPipe[0]);
    EXPECT_TRUE(owner.Valid());
    EXPECT_TRUE(IsOpen(FPipe[0]));
  }
  EXPECT_FALSE(IsOpen(FPipe[0]));
  EXPECT_TRUE(IsOpen(FPipe[1]));
}

TEST_F(FileDescriptorTest, MovedDescriptorIsClosedByItsLastOwnerOnly) {
  TFileDescriptor first(FPipe[0]);
  {
    TFileDescriptor second(std::move(first));
    EXPECT_FALSE(first.Valid());
    EXPECT_EQ(second.Get(), FPipe[0]);
  }
  EXPECT_FALSE(IsOpen(FPipe[0]));
  // The freed number is likely handed out again: the moved-from owner must not close it.
  int again[2];
  ASSERT_EQ(::pipe2(again, O_CLOEXEC), 0);
  first.Reset();
  EXPECT_TRUE(IsOpen(again[0]));
  EXPECT_TRUE(IsOpen(again[1]));
  ::close(again[0]);
  ::close(again[1]);
}

TEST_F(FileDescriptorTest, ReleasedDescriptorStaysOpen) {
  int released = -1;
  {
    TFileDescriptor owner(FPipe[1]);
    released = owner.Release();
    EXPECT_FALSE(owner.Valid());
  }
  EXPECT_EQ(released, FPipe[1]);
  EXPECT_TRUE(IsOpen(FPipe[1]));
}

TEST_F(FileDescriptorTest, AssignmentClosesTheDescriptorItReplaces) {
  TFileDescriptor owner(FPipe[0]);
  owner = TFileDescriptor(FPipe[1]);
  EXPECT_FALSE(IsOpen(FPipe[0]));
  EXPECT_TRUE(IsOpen(FPipe[1]));
  EXPECT_EQ(owner.Get(), FPipe[1]);
}

}  // namespace
}  // namespace lanvex
