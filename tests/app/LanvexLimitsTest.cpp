// The programs' limits: the connection limit a machine can bear, and the shared server over
// real sockets (bodies discarded, silent peers cut, connections beyond the limit told 503).
#include "app/LanvexLimits.h"
#include "tests/support/TestScheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "tests/http/HttpTestClient.h"

namespace lanvex {
namespace {

using testing::THttpResponse;
using testing::THttpTestClient;
using testing::WaitUntil;

TEST(LanvexLimitsTest, ConnectionLimitIsWhatTheTightestResourceLeaves) {
  const auto LUsage = [](std::int64_t AFiles, std::int64_t AOpen, std::int64_t AUserMax,
                         std::int64_t AUser, std::int64_t APidMax, std::int64_t AThreadsMax,
                         std::int64_t AThreads) {
    TLanvexMachineUsage LResult;
    LResult.OpenFilesLimit = AFiles;
    LResult.OpenFiles = AOpen;
    LResult.UserThreadsLimit = AUserMax;
    LResult.UserThreads = AUser;
    LResult.PidMax = APidMax;
    LResult.ThreadsMax = AThreadsMax;
    LResult.Threads = AThreads;
    return LResult;
  };
  const struct {
    const char* Name;
    TLanvexMachineUsage Usage;
    int Expected;
  } LKCases[] = {
      {"nothing known: the cap", LUsage(-1, 0, -1, 0, -1, -1, 0), 10000},
      {"a large machine: the cap", LUsage(1048576, 10, -1, 0, 4194304, 1000000, 500), 10000},
      // 1024 descriptors less 10 open and 64 kept.
      {"the usual descriptor limit", LUsage(1024, 10, -1, 0, 4194304, 1000000, 500), 950},
      // 10000 process ids less 500 threads and the minimum reserve of 4096.
      {"a small pid_max", LUsage(1048576, 10, -1, 0, 10000, 1000000, 500), 5404},
      {"a small pid_max nearly used up", LUsage(1048576, 10, -1, 0, 32768, 1000000, 28000), 1},
      // 5000 threads for the user less 1000 running and 256 kept.
      {"the user's thread limit", LUsage(1048576, 10, 5000, 1000, 4194304, 1000000, 500), 3744},
      // 20000 threads less 500 and a quarter kept: more than the cap.
      {"threads-max", LUsage(1048576, 10, -1, 0, 4194304, 20000, 500), 10000},
      {"threads-max smaller", LUsage(1048576, 10, -1, 0, 4194304, 12000, 500), 7404},
  };
  for (const auto& LCase : LKCases) {
    EXPECT_EQ(ConnectionLimitFor(LCase.Usage), LCase.Expected) << LCase.Name;
  }
  // This machine: something it can bear, never more than the cap.
  const TLanvexMachineUsage LHere = ReadMachineUsage();
  EXPECT_GT(LHere.OpenFiles, 2);
  EXPECT_GT(LHere.Threads, 0);
  const int LLimit = DefaultLanvexLimits().MaxConnections;
  EXPECT_GE(LLimit, 1);
  EXPECT_LE(LLimit, Id_LanvexMaxConnectionsCap);
}

class LanvexServerTest : public ::testing::Test {
 protected:
  void Start(const TLanvexLimits& ALimits) {
    FServer.reset(CreateComponent<TLanvexHTTPServer>(nullptr));
    testing::UseTestScheduler(*FServer);
    FServer->ApplyLimits(ALimits);
    FServer->SetKeepAlive(true);
    FServer->SetOnCommandGet(
        [this](TIdContext*, TIdHTTPRequestInfo* ARequest, TIdHTTPResponseInfo* AResponse) {
          if (auto* LSink = dynamic_cast<TLanvexDiscardStream*>(ARequest->PostStream())) {
            FDiscarded += LSink->Discarded();
          }
          if (!ARequest->FormParams().empty()) ++FFormsSeen;
          AResponse->SetContentText(u"Success!");
        });
    TIdSocketHandle* LBinding = FServer->Bindings()->Add();
    LBinding->SetIP(u"127.0.0.1");
    LBinding->SetPort(0);
    FServer->SetActive(true);
    FPort = LBinding->Port();
  }
  void TearDown() override { FServer.reset(); }

  TComponentPtr<TLanvexHTTPServer> FServer;
  std::uint16_t FPort = 0;
  std::atomic<std::int64_t> FDiscarded{0};
  std::atomic<int> FFormsSeen{0};
};

TEST_F(LanvexServerTest, BodiesAreCountedAndDiscardedAndTheConnectionStaysInStep) {
  Start(TLanvexLimits{});
  THttpTestClient LClient(FPort);
  const std::string LBody(8 * 1024 * 1024, 'b');
  LClient.Send("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(LBody.size()) +
               "\r\n\r\n" + LBody);
  EXPECT_EQ(LClient.ReadResponse().Body, "Success!");
  LClient.Send(
      "POST /f HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n0\r\n\r\n");
  EXPECT_EQ(LClient.ReadResponse().Body, "Success!");
  LClient.Send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(LClient.ReadResponse().Body, "Success!");
  EXPECT_EQ(FDiscarded.load(), static_cast<std::int64_t>(LBody.size()));
  EXPECT_EQ(FFormsSeen.load(), 0);
}

TEST_F(LanvexServerTest, ASilentConnectionIsClosedAfterTheReadTimeout) {
  TLanvexLimits LLimits;
  LLimits.HeaderTimeout = 0;
  LLimits.ReadTimeout = 200;
  Start(LLimits);
  THttpTestClient LSilent(FPort);
  std::string LExtra;
  EXPECT_TRUE(LSilent.WaitClosed(LExtra, 5000));
  EXPECT_EQ(LExtra, "");
}

TEST_F(LanvexServerTest, ConnectionsBeyondTheLimitAreTold503AndClosed) {
  TLanvexLimits LLimits;
  LLimits.MaxConnections = 1;
  Start(LLimits);
  THttpTestClient LHeld(FPort);
  LHeld.Send("GET / HTTP/1.1\r\n");
  ASSERT_TRUE(WaitUntil([&] { return FServer->Contexts()->Count() == 1; }));

  THttpTestClient LRefused(FPort);
  LRefused.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  const THttpResponse LResponse = LRefused.ReadResponse();
  EXPECT_EQ(LResponse.StatusLine, "HTTP/1.1 503 Service Unavailable\r\n");
  EXPECT_EQ(LResponse.Header("Retry-After"), "5");
  EXPECT_EQ(LResponse.Header("Connection"), "close");
  EXPECT_TRUE(LResponse.Complete);
  EXPECT_TRUE(LRefused.WaitClosed());

  // The held connection is still served.
  LHeld.Send("Host: h\r\n\r\n");
  EXPECT_EQ(LHeld.ReadResponse().Body, "Success!");
}

}  // namespace
}  // namespace lanvex
