// Faults around a live HTTP server: peers that reset at every stage of a request, idle peers,
// deactivation with connections open and requests in flight, repeated start and stop, worker
// threads that cannot be created, a descriptor limit reached, and the read timeout of
// lanvex-serve. After each, the server serves again and nothing is left behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Thread.h"
#include "platform/ThreadStacks.h"
#include "tcp/IdSchedulerOfThreadDefault.h"
#include "tests/load/LoadTestSupport.h"

namespace lanvex {
namespace {

using testing::GetOnce;
using testing::OpenDescriptorCount;
using testing::Scaled;
using testing::StartOnLoopback;
using testing::ThreadCount;
using testing::THttpResponse;
using testing::THttpTestClient;
using testing::TLoadServer;
using testing::WaitUntil;

using TClock = std::chrono::steady_clock;

long long MillisecondsSince(TClock::time_point AStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - AStart).count();
}

// How long the listener took from its next failure report to the fifth after it; a listener
// that retried without pause would take next to nothing. -1 when the reports stopped coming.
long long TimeForFiveMoreReports(const std::atomic<int>& AReports) {
  const int LFirst = AReports.load() + 1;
  if (!WaitUntil([&] { return AReports.load() >= LFirst; })) return -1;
  const auto LStart = TClock::now();
  if (!WaitUntil([&] { return AReports.load() >= LFirst + 5; })) return -1;
  return MillisecondsSince(LStart);
}

// Five pauses between reports, with room for a coarse clock.
constexpr long long Id_PacedMs = 5 * TIdListenerThread::Id_ListenRetryDelayMs * 9 / 10;

class HTTPFaultTest : public testing::TLoadFixture {
 protected:
  bool NoConnectionLeft() {
    return WaitUntil([&] { return FServer->Contexts()->Count() == 0; });
  }
};

TEST_F(HTTPFaultTest, ResetsAtEveryStageOfARequestEndOnlyThatConnection) {
  const std::uint16_t LPort = StartOnLoopback(*FServer);
  const std::string LBody(64 * 1024, 'b');
  const std::string LHead =
      "POST /r HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(LBody.size()) + "\r\n\r\n";
  const std::string LWhole = LHead + LBody;
  // Cut points: nothing sent, inside the request line, after it, inside the headers, after
  // them, inside the body, the whole request (the reset races the response).
  const std::size_t LCuts[] = {
      0, 5, 18, LHead.size() - 10, LHead.size(), LHead.size() + 1000, LWhole.size()};
  const int LRounds = Scaled(20);
  for (int LRound = 0; LRound < LRounds; ++LRound) {
    for (std::size_t LCut : LCuts) {
      THttpTestClient LClient(LPort);
      if (LCut > 0) LClient.Send(LWhole.substr(0, LCut));
      LClient.Reset();
    }
    ASSERT_TRUE(GetOnce(LPort, "/after-" + std::to_string(LRound)));
  }
  ASSERT_TRUE(NoConnectionLeft());
  // A reset is quiet; a peer that left before its first byte was read may also look like an
  // orderly end.
  for (const String& LFailure : FServer->TakeFailures()) {
    EXPECT_EQ(LFailure, u"Connection Closed Gracefully.");
  }
}

TEST_F(HTTPFaultTest, IdleClientsDoNotHoldUpOthersAndDeactivationEndsThem) {
  const std::uint16_t LPort = StartOnLoopback(*FServer);
  const int LIdle = Scaled(300);
  std::vector<std::unique_ptr<THttpTestClient>> LIdleClients;
  for (int i = 0; i < LIdle; ++i) LIdleClients.push_back(std::make_unique<THttpTestClient>(LPort));
  ASSERT_TRUE(WaitUntil([&] { return FServer->Contexts()->Count() == LIdle; }, 30000));
  for (int i = 0; i < Scaled(100); ++i) ASSERT_TRUE(GetOnce(LPort, "/busy/" + std::to_string(i)));
  EXPECT_TRUE(WaitUntil([&] { return FServer->Contexts()->Count() == LIdle; }));

  const auto LStart = TClock::now();
  FServer->SetActive(false);
  EXPECT_LT(MillisecondsSince(LStart), 10000);
  EXPECT_EQ(FServer->Contexts()->Count(), 0);
  for (auto& LClient : LIdleClients) EXPECT_TRUE(LClient->WaitClosed(5000));
}

TEST_F(HTTPFaultTest, DeactivationWithManyConnectionsAndRequestsInFlight) {
  std::atomic<int> LInHandler{0};
  std::atomic<bool> LHandlerMayEnd{false};
  FServer->SetOnCommandOther([&](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* A) {
    ++LInHandler;
    // A handler still working when the server stops; it must not wait for the deactivating
    // thread, so it ends on its own after a while at the latest. It waits with the library's
    // sleep, which on a fiber leaves the thread to the others.
    for (int LWaited = 0; LWaited < 2000 && !LHandlerMayEnd.load(); LWaited += 5) SleepMs(5);
    A->SetContentText(u"late");
  });
  const std::uint16_t LPort = StartOnLoopback(*FServer);
  const int LOpen = Scaled(500);
  const int LInFlight = Scaled(50);
  std::vector<std::unique_ptr<THttpTestClient>> LClients;
  for (int i = 0; i < LOpen; ++i) {
    LClients.push_back(std::make_unique<THttpTestClient>(LPort));
    switch (i % 4) {
      case 0:  // idle
        break;
      case 1:  // inside the request line
        LClients.back()->Send("GET /par");
        break;
      case 2:  // inside the headers
        LClients.back()->Send("GET / HTTP/1.1\r\nHost: h\r\nX-A: 1");
        break;
      case 3:  // inside a body
        LClients.back()->Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\nabc");
        break;
    }
  }
  for (int i = 0; i < LInFlight; ++i) {
    LClients.push_back(std::make_unique<THttpTestClient>(LPort));
    LClients.back()->Send("PUT /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  }
  ASSERT_TRUE(WaitUntil([&] { return LInHandler.load() == LInFlight; }, 30000));
  ASSERT_TRUE(WaitUntil([&] { return FServer->Contexts()->Count() == LOpen + LInFlight; }, 30000));

  const auto LStart = TClock::now();
  std::thread LRelease([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    LHandlerMayEnd = true;
  });
  FServer->SetActive(false);
  LRelease.join();
  EXPECT_LT(MillisecondsSince(LStart), 10000);
  EXPECT_FALSE(FServer->Active());
  EXPECT_EQ(FServer->Contexts()->Count(), 0);
  for (auto& LClient : LClients) {
    std::string LExtra;
    EXPECT_TRUE(LClient->WaitClosed(LExtra, 5000));
  }
}

TEST_F(HTTPFaultTest, RepeatedStartAndStopServesEveryTime) {
  const int LCycles = Scaled(200);
  for (int i = 0; i < LCycles; ++i) {
    const std::uint16_t LPort = StartOnLoopback(*FServer);
    if (i % 10 == 0) {
      ASSERT_TRUE(GetOnce(LPort, "/cycle/" + std::to_string(i))) << i;
    }
    FServer->SetActive(false);
    ASSERT_EQ(FServer->Contexts()->Count(), 0);
  }
}

// The default scheduler whose worker creation fails while Failing is set.
class TFailingScheduler : public TIdSchedulerOfThreadDefault {
 protected:
  using TIdSchedulerOfThreadDefault::TIdSchedulerOfThreadDefault;
  ~TFailingScheduler() override = default;

 public:
  std::atomic<bool> Failing{false};
  TIdThreadWithTask* NewThread() override {
    if (Failing) throw EThread(u"Thread creation error: Resource temporarily unavailable");
    return TIdSchedulerOfThreadDefault::NewThread();
  }
};

TEST_F(HTTPFaultTest, WorkerThatCannotBeCreatedIsReportedAndServingResumes) {
  TComponentPtr<TFailingScheduler> LScheduler(CreateComponent<TFailingScheduler>(nullptr));
  FServer->SetScheduler(LScheduler.get());
  const std::uint16_t LPort = StartOnLoopback(*FServer);
  ASSERT_TRUE(GetOnce(LPort, "/before"));

  LScheduler->Failing = true;
  // The listener already holds a worker for the next peer; after that one, creation fails.
  ASSERT_TRUE(GetOnce(LPort, "/last-worker"));
  THttpTestClient LWaiting(LPort);
  LWaiting.Send("GET /waiting HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_GE(TimeForFiveMoreReports(FServer->FListenFailures), Id_PacedMs);
  for (const String& LMessage : FServer->TakeListenMessages()) {
    EXPECT_EQ(LMessage, u"Thread creation error: Resource temporarily unavailable");
  }

  LScheduler->Failing = false;
  const THttpResponse LResponse = LWaiting.ReadResponse();
  EXPECT_EQ(LResponse.Status, 200);
  EXPECT_EQ(LResponse.Body, "Success! /waiting");
  EXPECT_TRUE(GetOnce(LPort, "/after"));
  FServer->SetActive(false);
  FServer->SetScheduler(nullptr);
}

// Runs in a child process: the descriptor limit is lowered until accept fails, then raised.
// Returns the exit code: 0 when every expectation held, otherwise the number of the first
// expectation that failed.
int AcceptWithoutDescriptors() {
  TComponentPtr<TLoadServer> LServer(CreateComponent<TLoadServer>(nullptr));
  UseTestScheduler(*LServer);
  const std::uint16_t LPort = StartOnLoopback(*LServer);
  if (!GetOnce(LPort, "/before")) return 1;
  // The count below must not include the first request's socket, which its worker closes a
  // moment after the answer: a descriptor freed later would let the accept succeed.
  if (!WaitUntil([&] { return LServer->Contexts()->Count() == 0; })) return 8;
  for (int LBefore = -1, LTries = 0; LTries < 40; ++LTries) {
    const int LNow = OpenDescriptorCount();
    if (LNow == LBefore) break;
    LBefore = LNow;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // UndefinedBehaviorSanitizer's type check opens a pipe the first time it looks at a type;
  // with no descriptor left that fails and it reports a bad object. It looks at the socket
  // error's type here first, while descriptors are there.
  try {
    GStack().RaiseSocketError(Id_WSAEMFILE);
  } catch (const Exception& E) {
    if (const auto* LSocketError = dynamic_cast<const EIdSocketError*>(&E)) {
      if (LSocketError->LastError() != Id_WSAEMFILE || E.Message().empty()) return 9;
    }
  }

  rlimit LOld{};
  ::getrlimit(RLIMIT_NOFILE, &LOld);
  rlimit LLow = LOld;
  LLow.rlim_cur = static_cast<rlim_t>(OpenDescriptorCount() + 8);
  if (::setrlimit(RLIMIT_NOFILE, &LLow) != 0) return 2;
  std::vector<int> LFillers;
  for (int LFd; (LFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) LFillers.push_back(LFd);
  if (errno != EMFILE) return 3;

  // The last free descriptor goes to the client; the server has none left to accept it with.
  ::close(LFillers.back());
  LFillers.pop_back();
  THttpTestClient LWaiting(LPort);
  if (TimeForFiveMoreReports(LServer->FListenFailures) < Id_PacedMs) return 4;
  for (const String& LMessage : LServer->TakeListenMessages()) {
    if (LMessage.find(u"Socket Error # 10024") != 0) return 5;
  }

  for (int LFd : LFillers) ::close(LFd);
  ::setrlimit(RLIMIT_NOFILE, &LOld);
  LWaiting.Send("GET /waiting HTTP/1.1\r\nHost: h\r\n\r\n");
  const THttpResponse LResponse = LWaiting.ReadResponse();
  if (LResponse.Status != 200 || LResponse.Body != "Success! /waiting") return 6;
  if (!GetOnce(LPort, "/after")) return 7;
  LServer->SetActive(false);
  return 0;
}

TEST_F(HTTPFaultTest, DescriptorLimitReachedIsReportedAndServingResumes) {
  std::fflush(nullptr);
  const pid_t LChild = ::fork();
  ASSERT_GE(LChild, 0);
  if (LChild == 0) {
    int LCode = 100;
    try {
      LCode = AcceptWithoutDescriptors();
    } catch (...) {
    }
    JoinRetiredThreads();  // _exit skips the exit-time join
    ::_exit(LCode);
  }
  int LStatus = 0;
  const bool LEnded =
      WaitUntil([&] { return ::waitpid(LChild, &LStatus, WNOHANG) == LChild; }, 60000);
  if (!LEnded) {
    ::kill(LChild, SIGKILL);
    ::waitpid(LChild, &LStatus, 0);
  }
  ASSERT_TRUE(LEnded);
  ASSERT_TRUE(WIFEXITED(LStatus));
  EXPECT_EQ(WEXITSTATUS(LStatus), 0);
}

}  // namespace
}  // namespace lanvex
