// The request loop on the scheduler of fibers: what only fibers do (parking a kept-alive
// connection between requests) and what parking must not change (time-outs, the peer's end,
// pipelined requests, input cut anywhere).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/IdCustomHTTPServer.h"
#include "tcp/IdSchedulerOfFiber.h"
#include "tests/http/HttpTestClient.h"
#include "tests/support/LoopbackClient.h"

namespace lanvex {
namespace {

using testing::THttpResponse;
using testing::THttpTestClient;
using testing::WaitUntil;

std::string KeptAliveGet(const std::string& ADocument) {
  return "GET " + ADocument + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

class HTTPFiberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FServer.reset(CreateComponent<TIdHTTPServer>(nullptr));
    FScheduler = CreateComponent<TIdSchedulerOfFiber>(FServer.get());
    FScheduler->SetWorkerCount(2);
    FServer->SetScheduler(FScheduler);
    FServer->SetKeepAlive(true);
    FServer->SetListenQueue(512);
    FServer->SetOnCommandGet(
        [](TIdContext*, TIdHTTPRequestInfo* ARequest, TIdHTTPResponseInfo* AResponse) {
          AResponse->SetContentText(u"doc " + ARequest->Document());
        });
    FServer->SetOnException([this](TIdContext*, const Exception& AException) {
      std::lock_guard<std::mutex> LGuard(FLock);
      FExceptions.push_back(AException.Message());
    });
  }
  void TearDown() override { FServer.reset(); }

  std::uint16_t Start() {
    TIdSocketHandle* LBinding = FServer->Bindings()->Add();
    LBinding->SetIP(u"127.0.0.1");
    // The HTTP server's default port is 80: tests run side by side must not share it.
    LBinding->SetPort(0);
    FServer->SetActive(true);
    return LBinding->Port();
  }
  std::vector<String> Exceptions() {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FExceptions;
  }

  TComponentPtr<TIdHTTPServer> FServer;
  TIdSchedulerOfFiber* FScheduler = nullptr;
  std::mutex FLock;
  std::vector<String> FExceptions;
};

TEST_F(HTTPFiberTest, IdleKeptAliveConnectionsHoldNoStackAndAreServedAgain) {
  const std::uint16_t LPort = Start();
  constexpr int LCount = 100;
  std::vector<std::unique_ptr<THttpTestClient>> LClients;
  for (int i = 0; i < LCount; ++i) {
    LClients.push_back(std::make_unique<THttpTestClient>(LPort));
    LClients.back()->Send(KeptAliveGet("/first"));
    EXPECT_EQ(LClients.back()->ReadResponse().Body, "doc /first");
  }
  EXPECT_TRUE(WaitUntil([&] { return FScheduler->ParkedYarns() == LCount; }))
      << FScheduler->ParkedYarns();
  // Only the listening tasks (one per binding on each worker) hold a stack.
  EXPECT_EQ(FScheduler->StacksInUse(),
            FServer->Bindings()->Count() * FScheduler->ListeningWorkers());
  EXPECT_EQ(FServer->Contexts()->Count(), LCount);
  for (auto& LClient : LClients) {
    LClient->Send(KeptAliveGet("/second"));
    EXPECT_EQ(LClient->ReadResponse().Body, "doc /second");
  }
  FServer->SetActive(false);
  EXPECT_EQ(FScheduler->ParkedYarns(), 0);
  for (auto& LClient : LClients) EXPECT_TRUE(LClient->WaitClosed(5000));
}

// A parked connection carries the next request's header deadline and the read time-out: it is
// cut when either passes, as a thread waiting for the request would be.
TEST_F(HTTPFiberTest, AParkedConnectionIsCutWhenItsDeadlineOrReadTimeoutPasses) {
  struct TCase {
    const char* Name;
    std::int32_t HeaderTimeout;
    std::int32_t ReadTimeout;
  };
  const TCase LCases[] = {{"header deadline", 300, 0}, {"read time-out", 0, 300}};
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    SetUp();
    FServer->SetHeaderTimeout(LCase.HeaderTimeout);
    FServer->SetOnConnect([&LCase](TIdContext* AContext) {
      AContext->Connection()->IOHandler()->SetReadTimeout(LCase.ReadTimeout);
    });
    const std::uint16_t LPort = Start();
    THttpTestClient LClient(LPort);
    LClient.Send(KeptAliveGet("/once"));
    EXPECT_EQ(LClient.ReadResponse().Body, "doc /once");
    EXPECT_TRUE(LClient.WaitClosed(10000));
    ASSERT_TRUE(WaitUntil([&] { return !Exceptions().empty(); }));
    EXPECT_EQ(Exceptions().front(), EIdReadTimeout().Message());
    FServer->SetActive(false);
    FExceptions.clear();
  }
}

TEST_F(HTTPFiberTest, ARequestFollowedByThePeersEndIsAnsweredAndClosedAtOnce) {
  FServer->SetHeaderTimeout(60000);
  const std::uint16_t LPort = Start();
  THttpTestClient LClient(LPort);
  LClient.Send(KeptAliveGet("/last"));
  LClient.ShutdownWrite();
  EXPECT_EQ(LClient.ReadResponse().Body, "doc /last");
  // Well before any time-out: the end was seen together with the request.
  EXPECT_TRUE(LClient.WaitClosed(5000));
}

TEST_F(HTTPFiberTest, PipelinedAndSplitRequestsAreAnsweredInOrder) {
  const std::uint16_t LPort = Start();
  {
    THttpTestClient LClient(LPort);
    LClient.Send(KeptAliveGet("/a") + KeptAliveGet("/b") + KeptAliveGet("/c"));
    for (const char* LDocument : {"doc /a", "doc /b", "doc /c"}) {
      EXPECT_EQ(LClient.ReadResponse().Body, LDocument);
    }
  }
  // Cut at every byte, the second part after the server has had time to wait (and park).
  const std::string LRequest = KeptAliveGet("/split");
  THttpTestClient LClient(LPort);
  for (std::size_t LCut = 1; LCut < LRequest.size(); ++LCut) {
    LClient.Send(LRequest.substr(0, LCut));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    LClient.Send(LRequest.substr(LCut));
    const THttpResponse LResponse = LClient.ReadResponse();
    ASSERT_EQ(LResponse.Body, "doc /split") << "cut at " << LCut;
  }
}

}  // namespace
}  // namespace lanvex
