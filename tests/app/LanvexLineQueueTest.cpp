// The access-line queue over real pipes: an output nobody reads never holds a writer or a stop,
// what it could not take is counted and told, and what was queued is written once the output
// takes it again.
#include "app/LanvexLineQueue.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/LoopbackClient.h"

namespace lanvex {
namespace {

class TPipe {
 public:
  TPipe() {
    if (::pipe2(FEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ::fcntl(FEnds[1], F_SETPIPE_SZ, 4096);  // a small pipe fills at once
  }
  ~TPipe() {
    CloseRead();
    ::close(FEnds[1]);
  }
  TPipe(const TPipe&) = delete;
  TPipe& operator=(const TPipe&) = delete;
  int Read() const { return FEnds[0]; }
  int Write() const { return FEnds[1]; }
  void CloseRead() {
    if (FEnds[0] >= 0) ::close(FEnds[0]);
    FEnds[0] = -1;
  }
  // Everything written so far (waits until nothing more comes for a moment).
  std::string Drain(int AQuietMs = 300) {
    std::string LData;
    char LChunk[65536];
    pollfd LWait{FEnds[0], POLLIN, 0};
    while (::poll(&LWait, 1, AQuietMs) > 0) {
      const ssize_t LRead = ::read(FEnds[0], LChunk, sizeof(LChunk));
      if (LRead <= 0) break;
      LData.append(LChunk, static_cast<std::size_t>(LRead));
    }
    return LData;
  }

 private:
  int FEnds[2];
};

std::string Notice(std::uint64_t ACount, bool AGone) {
  return AGone ? std::string("gone") : "dropped " + std::to_string(ACount);
}

// Pushes ACount numbered lines from another thread; true when all pushes returned in time.
bool PushLines(TLanvexLineQueue& AQueue, int ACount) {
  std::atomic<bool> LDone{false};
  std::thread LPusher([&] {
    for (int i = 0; i < ACount; ++i) AQueue.Push("line " + std::to_string(i));
    LDone = true;
  });
  const bool LInTime = testing::WaitUntil([&] { return LDone.load(); });
  LPusher.join();
  return LInTime;
}

TEST(LanvexLineQueueTest, AStalledOutputDropsAndCountsLinesAndWritesTheRestWhenItResumes) {
  TPipe LOutput;
  TPipe LNotices;
  TLanvexLineQueue LQueue(LOutput.Write(), LNotices.Write(), Notice, std::size_t{16} * 1024);
  ASSERT_TRUE(PushLines(LQueue, 5000));  // far more than the pipe and the queue hold
  const std::uint64_t LDropped = LQueue.Dropped();
  EXPECT_GT(LDropped, 0u);

  // The reader comes back: every line kept arrives, in order, and one notice counts the rest.
  std::string LData = LOutput.Drain();
  LQueue.Push("after");
  LData += LOutput.Drain();
  EXPECT_EQ(LQueue.Stop(5000), 0u);
  std::istringstream LLines(LData);
  std::string LLine;
  int LPrevious = -1;
  std::uint64_t LWritten = 0;
  while (std::getline(LLines, LLine) && LLine != "after") {
    const int LNumber = std::stoi(LLine.substr(5));
    EXPECT_GT(LNumber, LPrevious);
    LPrevious = LNumber;
    ++LWritten;
  }
  EXPECT_EQ(LLine, "after");
  EXPECT_EQ(LWritten + LDropped, 5000u);
  // One notice per gap, together counting every line dropped.
  std::istringstream LNoticeLines(LNotices.Drain());
  std::uint64_t LTold = 0;
  while (std::getline(LNoticeLines, LLine)) {
    ASSERT_EQ(LLine.rfind("dropped ", 0), 0u) << LLine;
    LTold += std::stoull(LLine.substr(8));
  }
  EXPECT_EQ(LTold, LDropped);
}

TEST(LanvexLineQueueTest, AStopDoesNotWaitLongerThanItsBoundForAnOutputNobodyReads) {
  TPipe LOutput;
  TPipe LNotices;
  TLanvexLineQueue LQueue(LOutput.Write(), LNotices.Write(), Notice, std::size_t{64} * 1024);
  ASSERT_TRUE(PushLines(LQueue, 2000));
  const auto LStarted = std::chrono::steady_clock::now();
  const std::size_t LLost = LQueue.Stop(200);
  const auto LTook = std::chrono::steady_clock::now() - LStarted;
  EXPECT_GT(LLost, 0u);
  EXPECT_LT(LTook, std::chrono::seconds(5));
  EXPECT_FALSE(LQueue.Push("late"));
  // The reader goes: the writer left behind gets EPIPE, says so and ends by itself (before the
  // descriptors it writes to are closed at the end of the test).
  LOutput.CloseRead();
  const std::string LTold = LNotices.Drain(2000);
  EXPECT_GE(LTold.size(), 5u);
  EXPECT_EQ(LTold.substr(LTold.size() - std::min<std::size_t>(5, LTold.size())), "gone\n");
}

TEST(LanvexLineQueueTest, AnOutputThatIsGoneCostsLinesButNotTheProcess) {
  TPipe LOutput;
  TPipe LNotices;
  LOutput.CloseRead();  // writes now fail with EPIPE (SIGPIPE would end the process)
  TLanvexLineQueue LQueue(LOutput.Write(), LNotices.Write(), Notice);
  for (int i = 0; i < 10; ++i) LQueue.Push("line");
  EXPECT_TRUE(testing::WaitUntil([&] { return LQueue.Dropped() == 10; }));
  EXPECT_EQ(LQueue.Stop(5000), 10u);
  EXPECT_EQ(LNotices.Drain(), "gone\n");
}

}  // namespace
}  // namespace lanvex
