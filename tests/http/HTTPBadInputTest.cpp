// Bad input over the wire: each malformed request goes to a live server on loopback, which
// either answers with the expected status or closes without a reply, and then serves the next
// client normally. No worker, thread or descriptor may be left behind.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "http/IdCustomHTTPServer.h"
#include "tests/http/HttpTestClient.h"

namespace lanvex {
namespace {

using testing::OpenDescriptorCount;
using testing::ThreadCount;
using testing::THttpResponse;
using testing::THttpTestClient;
using testing::WaitUntil;

constexpr char kMessage[] = "Success!";

class TBadInputServer : public TIdHTTPServer {
 public:
  using TIdHTTPServer::TIdHTTPServer;

  std::vector<String> TakeFailures() {
    std::lock_guard<std::mutex> LGuard(FLock);
    return std::move(FFailures);
  }

 protected:
  void InitializeDefaults() override {
    TIdHTTPServer::InitializeDefaults();
    SetOnCommandGet([](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* A) {
      A->SetContentText(Utf8ToString(kMessage));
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

struct TBadInput {
  const char* Label;
  std::string Bytes;
  // 0: the server closes without sending anything.
  int Status;
  // The failure the worker reports; empty when none.
  String Failure;
  // The client closes right after sending (an announced body or chunk that never comes).
  bool ClientCloses = false;
};

std::string Get(const std::string& ATarget, const std::string& AHeaders = std::string()) {
  return "GET " + ATarget + " HTTP/1.1\r\nHost: h\r\n" + AHeaders + "\r\n";
}
std::string Post(const std::string& AHeaders, const std::string& ABody) {
  return "POST /p HTTP/1.1\r\nHost: h\r\n" + AHeaders + "\r\n" + ABody;
}
std::string Chunked(const std::string& AChunks) {
  return Post("Transfer-Encoding: chunked\r\n", AChunks);
}
std::string ManyHeaderLines(int ACount) {
  std::string LHeaders;
  for (int i = 0; i < ACount; ++i) LHeaders += "X-" + std::to_string(i) + ": v\r\n";
  return LHeaders;
}

const String kClosed = u"Connection Closed Gracefully.";

std::vector<TBadInput> BadInputs() {
  const std::string LLongTarget = "/" + std::string(TIdIOHandler::Id_MaxLineLengthDefault, 'a');
  const std::string LBigCookie = "Cookie: c=" + std::string(64 * 1024, 'x') + "\r\n";
  return {
      {"request line over the line limit", Get(LLongTarget), 0, u"Max line length exceeded."},
      {"more header lines than the limit",
       Get("/", ManyHeaderLines(TIdCustomHTTPServer::Id_DefaultMaximumHeaderLineCount + 1)), 0,
       u"Maximum number of line allowed exceeded"},
      {"header lines up to the limit", Get("/", ManyHeaderLines(1000)), 200, u""},
      {"bare CR in target and header", Get("/a\rb", "X-A: 1\r2\r\n"), 200, u""},
      {"NUL bytes in target and header",
       Get(std::string("/a\0b", 4), std::string("X-A: \0\r\n", 8)), 200, u""},
      {"non-ASCII bytes in target and header", Get("/\xC3\xA9\xFF", "X-A: \xD0\x96\x80\xFE\r\n"),
       200, u""},
      {"invalid percent escapes", Get("/%zz%4%%?q=%G1%"), 200, u""},
      {"chunk size not hexadecimal", Chunked("zz\r\nhello\r\n0\r\n\r\n"), 400, u""},
      {"negative chunk size", Chunked("-5\r\nhello\r\n0\r\n\r\n"), 400, u""},
      {"chunk size beyond 64 bits", Chunked("10000000000000000\r\nhello\r\n"), 400, u""},
      {"chunk size above 2^31, body cut short", Chunked("80000000\r\nhello"), 0, kClosed, true},
      {"chunk size above 2^63, body cut short", Chunked("8000000000000001\r\nhello"), 0, kClosed,
       true},
      {"chunk shorter than announced, then close", Chunked("a\r\nhello"), 0, kClosed, true},
      {"Content-Length negative, body sent", Post("Content-Length: -5\r\n", "hello"), 411, u""},
      {"Content-Length not a number, body sent", Post("Content-Length: 5x\r\n", "hello"), 411, u""},
      {"Content-Length given twice with two values",
       Post("Content-Length: 5\r\nContent-Length: 7\r\n", "hello"), 400, u""},
      {"Content-Length given twice with one value",
       Post("Content-Length: 5\r\nContent-Length: 5\r\n", "hello"), 200, u""},
      {"Content-Length larger than the bytes sent, then close",
       Post("Content-Length: 100\r\n", "hello"), 0, kClosed, true},
      {"Basic credentials not Base64", Get("/", "Authorization: Basic !!**\x01==\r\n"), 200, u""},
      {"Basic credentials without a colon", Get("/", "Authorization: Basic dXNlcg==\r\n"), 200,
       u""},
      {"a 64 KiB cookie header", Get("/", LBigCookie), 0, u"Max line length exceeded."},
      {"Expect with the body already sent",
       Post("Expect: 100-continue\r\nContent-Length: 5\r\n", "hello"), 200, u""},
  };
}

class HTTPBadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FServer.reset(CreateComponent<TBadInputServer>(nullptr));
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
    EXPECT_EQ(LResponse.Body, kMessage) << ALabel;
    EXPECT_TRUE(LClient.WaitClosed()) << ALabel;
  }

  TComponentPtr<TBadInputServer> FServer;
  std::uint16_t FPort = 0;
};

TEST_F(HTTPBadInputTest, EachBadInputIsAnsweredOrClosedAndTheNextClientIsServed) {
  // Warm up once so the baseline holds the server's lasting threads and descriptors.
  ExpectServedNormally("warm-up");
  // The listener's idle worker for the next peer is part of the baseline: wait until the
  // listener has made it (its yarn is then the only one) and the warm-up's worker is gone.
  ASSERT_TRUE(WaitUntil([&] {
    return FServer->Contexts()->Count() == 0 && FServer->Scheduler()->ActiveYarns().Count() == 1;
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
        EXPECT_EQ(LResponse.Body, LCase.Status == 200 ? kMessage : "");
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
