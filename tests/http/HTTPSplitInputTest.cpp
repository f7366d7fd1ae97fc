// The request loop fed the requests of the HTTP test tables in pieces: split in two at every
// byte, one byte per receive, and in random pieces. Wherever the input is cut, the responses
// and the failure must be those of the input read in one piece.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "http/IdCustomHTTPServer.h"
#include "tests/http/HttpRequestTables.h"
#include "tests/io/SocketPairIOHandler.h"

namespace lanvex {
namespace {

using testing::BadInputs;
using testing::Get;
using testing::Post;
using testing::TBadInput;
using testing::TSocketPairIOHandler;

// Guards against a read that waits for ever when the loop is wrong.
constexpr int Id_ReadTimeout = 5000;
// Inputs up to this size are split at every byte; larger ones only in random pieces.
constexpr std::size_t Id_EveryByteMax = 2048;
constexpr int Id_RandomSplits = 20;

// Keeps what the loop sends instead of sending it: nobody reads the peer end while it runs.
class TCapturingIOHandler : public TSocketPairIOHandler {
 public:
  std::string Sent;

 protected:
  using TSocketPairIOHandler::TSocketPairIOHandler;
  ~TCapturingIOHandler() override = default;

  std::int32_t SendChunk(const TIdBytes& ABuffer, std::int32_t AOffset,
                         std::int32_t ALength) override {
    Sent.append(reinterpret_cast<const char*>(ABuffer.data()) + AOffset,
                static_cast<std::size_t>(ALength));
    return ALength;
  }
};

class TLoopServer : public TIdHTTPServer {
 public:
  bool Serve(TIdContext* AContext) { return RunRequestLoop(AContext); }

 protected:
  using TIdHTTPServer::TIdHTTPServer;
  ~TLoopServer() override = default;

  void InitializeDefaults() override {
    TIdHTTPServer::InitializeDefaults();
    SetKeepAlive(true);
    // The answer names what the loop made of the request, so a piece lost or read twice shows.
    SetOnCommandGet([](TIdContext*, TIdHTTPRequestInfo* ARequest, TIdHTTPResponseInfo* AResponse) {
      const std::int64_t LBody = ARequest->PostStream() ? ARequest->PostStream()->Size() : -1;
      AResponse->SetContentText(ARequest->Command() + u" " + ARequest->Document() + u" " +
                                IntToStr(LBody) + u" " + ARequest->UnparsedParams());
    });
  }
};

struct TRun {
  std::string Output;
  String Failure;
};

// Whether the interim reply is sent depends on whether the body was already buffered, which is
// what splitting changes; the Date depends on the clock.
std::string Normalized(const std::string& AOutput) {
  static const std::regex LKDate("Date: [^\r]*\r\n");
  static const std::regex LKContinue("HTTP/1\\.1 100 Continue\r\n\r\n");
  return std::regex_replace(std::regex_replace(AOutput, LKDate, "Date: -\r\n"), LKContinue, "");
}

TRun RunLoop(TLoopServer& AServer, const std::string& AInput, std::vector<std::int32_t> APieces) {
  const auto LIOOwned = CreateComponent<TCapturingIOHandler>(nullptr);
  TCapturingIOHandler& LIO = *LIOOwned;
  LIO.SetReadTimeout(Id_ReadTimeout);
  LIO.LimitReceives(std::move(APieces));
  LIO.Feed(AInput);
  LIO.PeerShutdownWrite();
  TComponentPtr<TIdTCPConnection> LConnection(CreateComponent<TIdTCPConnection>(nullptr));
  LConnection->SetIOHandler(&LIO);
  TRun LRun;
  {
    TIdContext LContext(LConnection.get(), nullptr);
    LContext.SetOwnsConnection(false);
    try {
      AServer.Serve(&LContext);
    } catch (const Exception& E) {
      LRun.Failure = E.Message();
    }
  }
  LConnection->SetIOHandler(nullptr);
  LRun.Output = Normalized(LIO.Sent);
  return LRun;
}

std::vector<TBadInput> Inputs() {
  std::vector<TBadInput> LInputs = BadInputs();
  // Well-formed requests one after another on one connection, each body framed another way.
  LInputs.push_back(
      {"pipelined requests",
       Get("/a?x=1") +
           Post("Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n",
                "a=1&b=2") +
           Post("Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n2;e=1\r\nde\r\n0\r\nT: 1\r\n\r\n") +
           "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n" + "DELETE /d HTTP/1.1\r\nHost: h\r\n\r\n" +
           "GET /last HTTP/1.0\r\n\r\n",
       200, u""});
  return LInputs;
}

TEST(HTTPSplitInputTest, ResponsesAreTheSameWhereverTheInputIsCut) {
  TComponentPtr<TLoopServer> LServer(CreateComponent<TLoopServer>(nullptr));
  std::mt19937 LRandom(20261216);
  for (const TBadInput& LCase : Inputs()) {
    SCOPED_TRACE(LCase.Label);
    const std::string& LInput = LCase.Bytes;
    const TRun LWhole = RunLoop(*LServer, LInput, {});
    ASSERT_FALSE(LWhole.Output.empty() && LCase.Status != 0);

    std::vector<std::pair<std::string, std::vector<std::int32_t>>> LSplits;
    if (LInput.size() <= Id_EveryByteMax) {
      for (std::size_t LAt = 1; LAt < LInput.size(); ++LAt) {
        LSplits.push_back({"split at " + std::to_string(LAt), {static_cast<std::int32_t>(LAt)}});
      }
    }
    LSplits.push_back({"one byte per receive", std::vector<std::int32_t>(LInput.size(), 1)});
    std::uniform_int_distribution<std::int32_t> LPiece(1, 64);
    for (int i = 0; i < Id_RandomSplits; ++i) {
      std::vector<std::int32_t> LPieces;
      for (std::size_t LTotal = 0; LTotal < LInput.size();
           LTotal += static_cast<std::size_t>(LPieces.back())) {
        LPieces.push_back(LPiece(LRandom));
      }
      LSplits.push_back({"random pieces #" + std::to_string(i), std::move(LPieces)});
    }
    for (const auto& [LName, LPieces] : LSplits) {
      const TRun LRun = RunLoop(*LServer, LInput, LPieces);
      ASSERT_EQ(LRun.Output, LWhole.Output) << LName;
      ASSERT_EQ(LRun.Failure, LWhole.Failure) << LName;
    }
  }
}

}  // namespace
}  // namespace lanvex
