// Bad input over the wire: each malformed request goes to a live server on loopback, which
// either answers with the expected status or closes without a reply, and then serves the next
// client normally. No worker, thread or descriptor may be left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "http/IdCustomHTTPServer.h"
#include "tests/http/HttpRequestTables.h"
#include "tests/http/HttpTestClient.h"
#include "tests/support/TestScheduler.h"

namespace lanvex {
namespace {

using testing::BadInputs;
using testing::Get;
using testing::OpenDescriptorCount;
using testing::TBadInput;
using testing::ThreadCount;
using testing::THttpResponse;
using testing::THttpTestClient;
using testing::WaitUntil;

constexpr char Id_Message[] = "Success!";

class TBadInputServer : public TIdHTTPServer {
 protected:
  using TIdHTTPServer::TIdHTTPServer;
  ~TBadInputServer() override = default;

 public:
  std::vector<String> TakeFailures() {
    std::lock_guard<std::mutex> LGuard(FLock);
    return std::move(FFailures);
  }

 protected:
  void InitializeDefaults() override {
    TIdHTTPServer::InitializeDefaults();
    SetOnCommandGet([](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* A) {
      A->SetContentText(Utf8ToString(Id_Message));
    });
    SetOnException([this](TIdContext*, const Exception& E) {
      std::lock_guard<std::mutex> LGuard(FLock);
      FFailures.push_back(E.Message());
    });
  }

 private:
  std::mutex FLock;
  std::vector<String> FFailures;
};

class HTTPBadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FServer.reset(CreateComponent<TBadInputServer>(nullptr));
    testing::UseTestScheduler(*FServer);
    TIdSocketHandle* LBinding = FServer->Bindings()->Add();
    LBinding->SetIP(u"127.0.0.1");
    LBinding->SetPort(0);
    FServer->SetActive(true);
    FPort = LBinding->Port();
  }
  void TearDown() override { FServer.reset(); }

  // A worker reports its failure after it left the context list and before its thread ends.
  bool NoWorkerLeft(int AThreads) {
    return WaitUntil(
        // At most the baseline: a self-freeing thread of an earlier test may still have been
        // listed when the baseline was taken; a leaked worker shows as a count above it.
        [&] { return FServer->Contexts()->Count() == 0 && ThreadCount() <= AThreads; });
  }

  void ExpectServedNormally(const char* ALabel) {
    THttpTestClient LClient(FPort);
    LClient.Send(Get("/next"));
    const THttpResponse LResponse = LClient.ReadResponse();
    EXPECT_EQ(LResponse.Status, 200) << "next client after: " << ALabel;
    EXPECT_EQ(LResponse.Body, Id_Message) << ALabel;
    EXPECT_TRUE(LClient.WaitClosed()) << ALabel;
  }

  TComponentPtr<TBadInputServer> FServer;
  std::uint16_t FPort = 0;
};

TEST_F(HTTPBadInputTest, EachBadInputIsAnsweredOrClosedAndTheNextClientIsServed) {
  // Warm up once so the baseline holds the server's lasting threads and descriptors.
  ExpectServedNormally("warm-up");
  // The listeners' idle yarns for the next peer are part of the baseline (one per listener
  // thread, or one per listening task on each worker): wait until they are made and the
  // warm-up's yarn is gone.
  const int LListening =
      FServer->Bindings()->Count() * std::max(1, FServer->Scheduler()->ListeningWorkers());
  ASSERT_TRUE(WaitUntil([&] {
    return FServer->Contexts()->Count() == 0 &&
           FServer->Scheduler()->ActiveYarns().Count() == LListening;
  }));
  const int LThreads = ThreadCount();
  FServer->TakeFailures();
  const int LDescriptors = OpenDescriptorCount();

  for (const TBadInput& LCase : BadInputs()) {
    SCOPED_TRACE(LCase.Label);
    {
      THttpTestClient LClient(FPort);
      LClient.Send(LCase.Bytes);
      if (LCase.ClientCloses) {
        LClient.Close();
      } else if (LCase.Status == 0) {
        std::string LReply;
        EXPECT_TRUE(LClient.WaitClosed(LReply));
        EXPECT_EQ(LReply, "");
      } else {
        const THttpResponse LResponse = LClient.ReadResponse();
        EXPECT_TRUE(LResponse.Complete);
        EXPECT_EQ(LResponse.Status, LCase.Status);
        EXPECT_EQ(LResponse.Body, LCase.Status == 200 ? Id_Message : "");
        EXPECT_EQ(LResponse.HeaderBlock.find("100 Continue"), std::string::npos);
        EXPECT_TRUE(LClient.WaitClosed());
      }
    }
    std::vector<String> LFailures;
    const auto LCollect = [&] {
      for (String& LFailure : FServer->TakeFailures()) LFailures.push_back(std::move(LFailure));
      return !LFailures.empty();
    };
    if (!LCase.Failure.empty()) WaitUntil(LCollect);
    ASSERT_TRUE(NoWorkerLeft(LThreads));
    LCollect();
    if (LCase.Failure.empty()) {
      EXPECT_TRUE(LFailures.empty()) << StringToUtf8(LFailures.empty() ? u"" : LFailures[0]);
    } else {
      ASSERT_EQ(LFailures.size(), 1u);
      EXPECT_EQ(LFailures[0], LCase.Failure);
    }
    ExpectServedNormally(LCase.Label);
    ASSERT_TRUE(NoWorkerLeft(LThreads));
    FServer->TakeFailures();
  }
  EXPECT_EQ(OpenDescriptorCount(), LDescriptors);
}

}  // namespace
}  // namespace lanvex
