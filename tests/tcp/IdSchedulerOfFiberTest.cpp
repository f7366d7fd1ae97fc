/*
 * Runs a TCP server whose connections are served as fibers by the fiber scheduler. It checks that
 * each blocking wait in a handler (a read, timeout, deadline, large write, file send or sleep)
 * suspends only that fiber, so other connections on the same worker thread keep being served.
 * Other tests check that all events of a connection stay on one worker, and that deactivation ends
 * a thousand connections without leaving threads or descriptors behind. They also cover a cut made
 * from another fiber, a wait made while a lock is held, and how yarns and workers end. TWaitServer
 * picks its behaviour from the first line a client sends and records, per connection, the threads
 * its events ran on.
 */
#include "tcp/IdSchedulerOfFiber.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/IdGlobal.h"
#include "stack/IdSocketHandle.h"
#include "tcp/IdCustomTCPServer.h"
#include "tests/support/LoopbackClient.h"

namespace lanvex {
namespace {

using testing::OpenDescriptorCount;
using testing::ThreadCount;
using testing::TLoopbackClient;
using testing::WaitUntil;

// 8 * 1024 * 1024 = 8,388,608 bytes, written by the send and sendfile modes and read back in full
// by the client.
constexpr std::size_t Id_BigTransfer = std::size_t{8} * 1024 * 1024;

// The first line a client sends says what its connection's handler does; "echo" answers every
// further line. Every handler event records the thread it ran on, per connection.
class TWaitServer : public TIdCustomTCPServer {
 protected:
  using TIdCustomTCPServer::TIdCustomTCPServer;
  ~TWaitServer() override = default;

 public:
  std::mutex FLock;
  // Connect, execute and disconnect events fill this under FLock; tests read it only after
  // deactivation.
  std::map<TIdTCPConnection*, std::set<pthread_t>> FThreads;
  std::vector<String> FExceptions;
  // Atomic so that tests can poll the counts with WaitUntil without taking FLock.
  std::atomic<int> FDisconnects{0};
  std::atomic<int> FConnects{0};
  String FFile;
  // Runs for any first line that no mode matches, such as "custom" or "nap".
  std::function<void(TIdContext*)> FCustom;

 protected:
  void InitializeDefaults() override {
    TIdCustomTCPServer::InitializeDefaults();
    SetOnExecute([this](TIdContext* AContext) { Serve(AContext); });
    SetOnException([this](TIdContext*, const Exception& E) {
      std::lock_guard<std::mutex> LGuard(FLock);
      FExceptions.push_back(E.Message());
    });
  }
  void HandleConnect(TIdContext* AContext) override {
    Record(AContext);
    ++FConnects;
  }
  void HandleDisconnect(TIdContext* AContext) override {
    Record(AContext);
    ++FDisconnects;
  }

 private:
  void Record(TIdContext* AContext) {
    std::lock_guard<std::mutex> LGuard(FLock);
    FThreads[AContext->Connection()].insert(pthread_self());
  }

  void Serve(TIdContext* AContext) {
    Record(AContext);
    TIdIOHandler* LIO = AContext->Connection()->IOHandler();
    const String LMode = LIO->ReadLn();
    if (LMode == u"echo") {
      // Never returns by itself: the loop ends only when ReadLn throws as the peer closes, and
      // that exception goes to OnException.
      for (;;) LIO->WriteLn(LIO->ReadLn());
    } else if (LMode == u"two") {
      const String LFirst = LIO->ReadLn();
      LIO->WriteLn(u"got " + LFirst + u"," + LIO->ReadLn());
    } else if (LMode == u"wait") {
      LIO->WriteLn(u"late " + LIO->ReadLn());
    } else if (LMode == u"timeout") {
      // After 300 ms with no full line, ReadLn returns and ReadLnTimedout reports it, rather than
      // throwing.
      LIO->SetReadTimeout(300);
      const String LLine = LIO->ReadLn();
      LIO->WriteLn(LIO->ReadLnTimedout() ? u"timed out" : LLine);
    } else if (LMode == u"deadline") {
      // The deadline is an absolute tick value 300 ms ahead. It is set back to 0 before the answer
      // is written.
      LIO->SetReadDeadline(TickCount64() + 300);
      const String LLine = LIO->ReadLn();
      LIO->SetReadDeadline(0);
      LIO->WriteLn(LIO->ReadLnTimedout() ? u"deadline" : LLine);
    } else if (LMode == u"send") {
      LIO->Write(TIdBytes(Id_BigTransfer, 'a'));
      LIO->WriteLn(u"done");
    } else if (LMode == u"sendfile") {
      LIO->WriteFile(FFile, true);
      LIO->WriteLn(u"done");
    } else if (LMode == u"sleep") {
      SleepMs(300);
      LIO->WriteLn(u"slept");
    } else if (FCustom) {
      FCustom(AContext);
    }
    // Every mode that returns ends here, so the client sees the close after the answer.
    AContext->Connection()->Disconnect();
  }
};

class SchedulerOfFiberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Raised for the deactivation row: a thousand connections hold two descriptors each here.
    rlimit LLimit{};
    // Only the soft limit is raised, up to the hard limit; a failure is ignored.
    if (::getrlimit(RLIMIT_NOFILE, &LLimit) == 0 && LLimit.rlim_cur < LLimit.rlim_max) {
      LLimit.rlim_cur = LLimit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &LLimit);
    }
    // A sanitizer's runtime starts a thread of its own with the process's first thread; that
    // must not count against the thread counts below.
    std::thread([] {}).join();
    FServer.reset(CreateComponent<TWaitServer>(nullptr));
    FScheduler = CreateComponent<TIdSchedulerOfFiber>(FServer.get());
    FScheduler->SetName(u"Fibers");
    // One worker: every connection of a test shares it, so a wait that blocked the thread
    // would keep the others waiting too.
    FScheduler->SetWorkerCount(1);
    FServer->SetScheduler(FScheduler);
    // Lets the thousand connects of the deactivation test queue up while the listener accepts
    // them.
    FServer->SetListenQueue(1024);
  }
  void TearDown() override { FServer.reset(); }

  std::uint16_t Start() {
    TIdSocketHandle* LBinding = FServer->Bindings()->Add();
    LBinding->SetIP(u"127.0.0.1");
    FServer->SetActive(true);
    return LBinding->Port();
  }

  // A second connection on the same worker is served while the first waits.
  static void ExpectOthersServed(std::uint16_t APort) {
    TLoopbackClient LOther(APort);
    LOther.Send("echo\nping\n");
    EXPECT_EQ(LOther.ReadLine(5000), "ping");
  }

  TComponentPtr<TWaitServer> FServer;
  TIdSchedulerOfFiber* FScheduler = nullptr;
};

TEST_F(SchedulerOfFiberTest, EveryWaitSuspendsOnlyItsFiber) {
  // mkstemp replaces the trailing XXXXXX and creates the file, which is then filled with 8 MiB of
  // data.
  char LPath[] = "/tmp/lanvex-fiber-XXXXXX";
  const int LFile = ::mkstemp(LPath);
  ASSERT_GE(LFile, 0);
  ::close(LFile);
  {
    std::ofstream LOut(LPath, std::ios::binary);
    LOut << std::string(Id_BigTransfer, 'f');
  }
  FServer->FFile = Utf8ToString(LPath);
  const std::uint16_t LPort = Start();

  struct TRow {
    const char* Mode;
    std::string Before;  // sent with the mode
    std::string After;   // sent once another connection was served
    std::size_t Bulk;    // bytes before the last line, read only after the other connection
    std::string Answer;
  };
  // The "deadline" row sends "par" with no line end, so the line is started but never finished.
  const TRow LRows[] = {
      {"two", "a\nb\n", "", 0, "got a,b"},  // data already buffered
      {"wait", "", "x\n", 0, "late x"},     // waits, then data comes
      {"timeout", "", "", 0, "timed out"},
      {"deadline", "par", "", 0, "deadline"},  // a line started but not ended in time
      {"send", "", "", Id_BigTransfer, "done"},
      {"sendfile", "", "", Id_BigTransfer, "done"},
      {"sleep", "", "", 0, "slept"},
  };
  for (const TRow& LRow : LRows) {
    SCOPED_TRACE(LRow.Mode);
    TLoopbackClient LClient(LPort);
    LClient.Send(std::string(LRow.Mode) + "\n" + LRow.Before);
    // LClient's handler is blocked in its wait at this point. With one worker, a reply here shows
    // that the wait suspended only that fiber.
    ExpectOthersServed(LPort);
    if (!LRow.After.empty()) LClient.Send(LRow.After);
    if (LRow.Bulk > 0) {
      // The bulk is read only after the other client was served, so the server's large write
      // stalls on full socket buffers in the meantime.
      EXPECT_EQ(LClient.ReadBytes(LRow.Bulk).size(), LRow.Bulk);
    }
    EXPECT_EQ(LClient.ReadLine(5000), LRow.Answer);
  }
  std::remove(LPath);
  // Deactivation ends the echo fibers that are still reading, and each of them reports a graceful
  // close.
  FServer->SetActive(false);
  // Only the echo clients' own ends were reported.
  std::lock_guard<std::mutex> LGuard(FServer->FLock);
  for (const String& LMessage : FServer->FExceptions) {
    EXPECT_EQ(LMessage, EIdConnClosedGracefully().Message());
  }
}

TEST_F(SchedulerOfFiberTest, EveryEventOfAConnectionRunsOnOneWorkerThread) {
  FScheduler->SetWorkerCount(2);
  const std::uint16_t LPort = Start();
  const pthread_t LTest = pthread_self();
  // Taken after Start, so the baseline already includes the two workers and the listener.
  const int LThreadsBefore = ThreadCount();
  {
    std::vector<std::unique_ptr<TLoopbackClient>> LClients;
    for (int i = 0; i < 50; ++i) {
      LClients.push_back(std::make_unique<TLoopbackClient>(LPort));
      LClients.back()->Send("echo\nhi\n");
    }
    for (auto& LClient : LClients) EXPECT_EQ(LClient->ReadLine(), "hi");
    // Fifty connections, no thread of their own: the workers and the listener are all.
    EXPECT_LE(ThreadCount(), LThreadsBefore);
  }
  // Disconnects happen after the clients' sockets close when the block above ends.
  ASSERT_TRUE(WaitUntil([&] { return FServer->FDisconnects.load() == 50; }));
  FServer->SetActive(false);
  std::lock_guard<std::mutex> LGuard(FServer->FLock);
  std::set<pthread_t> LWorkers;
  for (const auto& [LConnection, LThreads] : FServer->FThreads) {
    EXPECT_EQ(LThreads.size(), 1u) << "a connection moved between threads";
    LWorkers.insert(LThreads.begin(), LThreads.end());
  }
  EXPECT_EQ(FServer->FThreads.size(), 50u);
  EXPECT_EQ(LWorkers.size(), 2u);
  // Both workers served connections, and the test thread served none.
  EXPECT_EQ(LWorkers.count(LTest), 0u);
}

TEST_F(SchedulerOfFiberTest, DeactivationEndsAThousandConnectionsInEveryState) {
  FScheduler->SetWorkerCount(2);
  // The "nap" connections sleep for 60 s, and deactivation must end that sleep early.
  FServer->FCustom = [](TIdContext*) { SleepMs(60 * 1000); };
  const int LDescriptors = OpenDescriptorCount();
  const int LThreads = ThreadCount();
  const std::uint16_t LPort = Start();
  constexpr int LEach = 250;
  std::vector<std::unique_ptr<TLoopbackClient>> LClients;
  for (int i = 0; i < LEach; ++i) {
    // Four states for each of the 250 rounds: no mode sent yet, echo waiting for a line, echo in
    // the middle of a line, and asleep.
    for (const char* LStart : {"", "echo\n", "echo\nhalf a li", "nap\n"}) {
      LClients.push_back(std::make_unique<TLoopbackClient>(LPort));
      LClients.back()->Send(LStart);
    }
  }
  // Waits up to 30 s until all 1000 connections have been accepted.
  ASSERT_TRUE(WaitUntil([&] { return FServer->FConnects.load() == 4 * LEach; }, 30000));
  FServer->SetActive(false);
  EXPECT_EQ(FServer->FDisconnects.load(), 4 * LEach);
  // No yarn is left, live or listed as active.
  EXPECT_EQ(FScheduler->LiveYarns(), 0);
  EXPECT_EQ(FScheduler->ActiveYarns().Count(), 0);
  {
    std::lock_guard<std::mutex> LGuard(FServer->FLock);
    for (const auto& [LConnection, LThreadSet] : FServer->FThreads)
      EXPECT_EQ(LThreadSet.size(), 1u);
  }
  LClients.clear();
  // Once the clients close, the descriptor count returns to the value taken before Start.
  EXPECT_EQ(OpenDescriptorCount(), LDescriptors);
  // The workers and the listener end, so the thread count returns to the value taken before Start.
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == LThreads; })) << ThreadCount();
}

TEST_F(SchedulerOfFiberTest, ACutFromAnotherFiberWakesTheOwnerOnItsOwnThread) {
  std::atomic<TIdContext*> LVictim{nullptr};
  FServer->FCustom = [&](TIdContext* AContext) {
    TIdIOHandler* LIO = AContext->Connection()->IOHandler();
    const String LWhat = LIO->ReadLn();
    if (LWhat == u"victim") {
      LVictim = AContext;
      // The victim's read ends only through the cut, after which its fiber ends and its client
      // sees the close.
      LIO->ReadLn();  // only the cut ends this
    } else {
      TIdContext* LOther = LVictim.load();
      // The victim is cut from another fiber's handler, which then answers its own client.
      LOther->CutConnection();
      LIO->WriteLn(u"cut");
    }
  };
  const std::uint16_t LPort = Start();
  TLoopbackClient LVictimClient(LPort);
  LVictimClient.Send("custom\nvictim\n");
  ASSERT_TRUE(WaitUntil([&] { return LVictim.load() != nullptr; }));
  TLoopbackClient LCutter(LPort);
  LCutter.Send("custom\ncutter\n");
  EXPECT_EQ(LCutter.ReadLine(), "cut");
  std::string LData;
  EXPECT_EQ(LVictimClient.WaitEnd(5000, LData), TLoopbackClient::eClosed);
  ASSERT_TRUE(WaitUntil([&] { return FServer->FDisconnects.load() == 2; }));
  FServer->SetActive(false);
  std::lock_guard<std::mutex> LGuard(FServer->FLock);
  for (const auto& [LConnection, LThreadSet] : FServer->FThreads) EXPECT_EQ(LThreadSet.size(), 1u);
}

TEST_F(SchedulerOfFiberTest, AWaitWithALockHeldIsReportedWhenTheCheckIsOn) {
  // The global check is saved here and restored after deactivation.
  const bool LBefore = FiberLockCheck();
  SetFiberLockCheck(true);
  TCriticalSection LLock;
  FServer->FCustom = [&](TIdContext* AContext) {
    TCriticalSectionGuard LGuard(LLock);
    // With the check on, this read throws while the guard is held; the message names the lock
    // count, and the connection ends.
    AContext->Connection()->IOHandler()->ReadLn();
  };
  const std::uint16_t LPort = Start();
  TLoopbackClient LClient(LPort);
  LClient.Send("custom\n");
  std::string LData;
  EXPECT_EQ(LClient.WaitEnd(5000, LData), TLoopbackClient::eClosed);
  FServer->SetActive(false);
  SetFiberLockCheck(LBefore);
  std::lock_guard<std::mutex> LGuard(FServer->FLock);
  ASSERT_EQ(FServer->FExceptions.size(), 1u);
  EXPECT_NE(FServer->FExceptions[0].find(u"holding 1 lock"), String::npos)
      << StringToUtf8(FServer->FExceptions[0]);
}

TEST(SchedulerOfFiberUnitTest, YarnsNeverStartedAreFreedAtOnceAndWorkersEndWithTheLastYarn) {
  std::thread([] {}).join();  // see SchedulerOfFiberTest::SetUp
  TComponentPtr<TIdSchedulerOfFiber> LScheduler(CreateComponent<TIdSchedulerOfFiber>(nullptr));
  LScheduler->SetWorkerCount(2);
  const int LThreads = ThreadCount();
  // Acquiring yarns starts the workers, adding two threads.
  TIdYarn* LFirst = LScheduler->AcquireYarn();
  TIdYarn* LSecond = LScheduler->AcquireYarn();
  EXPECT_TRUE(LFirst->CanPark());
  EXPECT_EQ(LScheduler->ActiveYarns().Count(), 2);
  EXPECT_EQ(ThreadCount(), LThreads + 2);
  // A yarn that never started is freed at once, which leaves one live yarn.
  LScheduler->TerminateYarn(LFirst);
  EXPECT_EQ(LScheduler->LiveYarns(), 1);
  // This frees the second yarn too, so LSecond is not used after this point.
  LScheduler->TerminateAllYarns();
  static_cast<void>(LSecond);
  EXPECT_EQ(LScheduler->ActiveYarns().Count(), 0);
  EXPECT_EQ(LScheduler->LiveYarns(), 0);
  // The workers exit once the last yarn is gone.
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == LThreads; }));
}

// A task whose one step runs AStep.
class TStepTask : public TIdTask {
 public:
  TStepTask(TIdYarn* AYarn, void (*AStep)()) : TIdTask(AYarn), FStep(AStep) {}

 protected:
  // Returning false ends the task after its single step, so the yarn finishes.
  bool RunStep() override {
    FStep();
    return false;
  }

 private:
  void (*FStep)();
};

// Runs AStep on two fibers, one on each of two workers, and waits for both.
[[maybe_unused]] void RunOnTwoWorkers(void (*AStep)()) {
  TComponentPtr<TIdSchedulerOfFiber> LScheduler(CreateComponent<TIdSchedulerOfFiber>(nullptr));
  LScheduler->SetWorkerCount(2);
  for (int i = 0; i < 2; ++i) {
    TIdYarn* LYarn = LScheduler->AcquireYarn();
    LScheduler->StartYarn(LYarn, std::make_unique<TStepTask>(LYarn, AStep));
  }
  while (LScheduler->LiveYarns() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

[[maybe_unused]] void UseAfterFree() {
  auto* LValue = new int(1);
  delete LValue;
  volatile int LRead = *LValue;  // planted
  static_cast<void>(LRead);
}

int GUnguarded = 0;
[[maybe_unused]] void UnguardedCount() {
  for (int i = 0; i < 100000; ++i) {
    ++GUnguarded;  // planted
    if (i % 1000 == 0) SleepMs(1);
  }
}

// The sanitizers' hooks at every switch must not hide what goes wrong on a fiber.
TEST(SchedulerOfFiberDeathTest, SanitizersStillReportFaultsPlantedOnFibers) {
  // The threadsafe style re-executes the test binary in the death child, as googletest advises
  // when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(__SANITIZE_ADDRESS__)
  // The child must die, and its stderr must contain this text.
  EXPECT_DEATH(RunOnTwoWorkers(&UseAfterFree), "heap-use-after-free");
#elif defined(__SANITIZE_THREAD__)
  EXPECT_DEATH(RunOnTwoWorkers(&UnguardedCount), "data race");
#else
  GTEST_SKIP() << "only a sanitizer build can report these";
#endif
}

}  // namespace
}  // namespace lanvex
