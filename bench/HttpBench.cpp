// The HTTP layer of every request without sockets: header parsing, the response header block,
// the date line, and one whole request from its bytes to the response's bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "app/LanvexHandler.h"
#include "bench/MemoryIOHandler.h"
#include "platform/DateTime.h"
#include "protocol/IdGlobalProtocols.h"
#include "tcp/IdTCPConnection.h"

namespace lanvex {
namespace {

// wrk's request with the header the connection-per-request runs add.
const std::string Id_LoadRequest =
    "GET / HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "Connection: close\r\n"
    "\r\n";

// A connection whose I/O handler is the memory handler.
struct TMemoryConnection {
  TMemoryConnection() : Connection(CreateComponent<TIdTCPConnection>(nullptr)) {
    auto LIO = CreateComponent<TMemoryIOHandler>(nullptr);
    IO = LIO.get();
    Connection->SetIOHandler(IO);
    Connection->SetManagedIOHandler(true);
    LIO.release();  // the connection frees it from here on
  }
  TComponentPtr<TIdTCPConnection> Connection;
  TMemoryIOHandler* IO;  // owned by the connection
};

void BM_ParseHeaders(benchmark::State& AState) {
  const auto LRequest = CreateHeaderInfo<TIdHTTPRequestInfo>(nullptr);
  // The header lines of the browser block, without the request line and the empty line.
  std::string LLines = Id_BrowserHeaderBlock.substr(Id_BrowserHeaderBlock.find("\r\n") + 2);
  LRequest->RawHeaders()->SetText(AsciiToString(LLines));
  for (auto _ : AState) {
    LRequest->ParseHeaders();
    benchmark::DoNotOptimize(LRequest->UserAgent());
  }
  AState.counters["headers"] = LRequest->RawHeaders()->Count();
}
BENCHMARK(BM_ParseHeaders);

// What the request loop does for the answer's header: a fresh response record, then its
// header block into the connection's write buffer and out in one send.
void BM_ResponseWriteHeader(benchmark::State& AState) {
  TMemoryConnection LConn;
  const auto LRequest = CreateHeaderInfo<TIdHTTPRequestInfo>(nullptr);
  std::size_t LBytes = 0;
  for (auto _ : AState) {
    LConn.IO->Reload(std::string());
    const auto LResponse =
        CreateHeaderInfo<TIdHTTPResponseInfo>(nullptr, LRequest.get(), LConn.Connection.get());
    LResponse->SetContentText(u"Success!");
    LResponse->WriteHeader();
    LBytes += LConn.IO->Output().size();
  }
  AState.SetBytesProcessed(static_cast<std::int64_t>(LBytes));
}
BENCHMARK(BM_ResponseWriteHeader);

void BM_FormatHttpDate(benchmark::State& AState) {
  const TDateTime LNow = Now();
  for (auto _ : AState) benchmark::DoNotOptimize(FormatHttpDate(LNow));
}
BENCHMARK(BM_FormatHttpDate);

// The server with the program's handler; Serve runs one connection's request loop.
class TBenchServer : public TIdHTTPServer {
 public:
  void Serve(TIdContext* AContext) { HandleExecute(AContext); }

 protected:
  friend class lanvex::TComponentLifetime;
  TBenchServer(TComponent* AOwner, const TLanvexMessage* AMessage)
      : TIdHTTPServer(AOwner), FMessage(AMessage) {}
  ~TBenchServer() override = default;

  void InitializeDefaults() override {
    TIdHTTPServer::InitializeDefaults();
    SetOnCommandGet([this](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* AResponse) {
      AnswerWithMessage(*FMessage, AResponse);
    });
  }

 private:
  const TLanvexMessage* FMessage;
};

// Request bytes in, response bytes out: reading and parsing the request, the handler, the
// header block and the body, the connection closed after it.
void BM_WholeRequest(benchmark::State& AState) {
  const TLanvexMessage LMessage;
  TComponentPtr<TBenchServer> LServer(CreateComponent<TBenchServer>(nullptr, &LMessage));
  TMemoryConnection LConn;
  TIdContext LContext(LConn.Connection.get(), nullptr);
  LContext.SetOwnsConnection(false);
  std::size_t LBytes = 0;
  for (auto _ : AState) {
    LConn.IO->Reload(Id_LoadRequest);
    LServer->Serve(&LContext);
    LBytes += LConn.IO->Output().size();
  }
  const std::string& LOut = LConn.IO->Output();
  if (LOut.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || !LOut.ends_with("\r\n\r\nSuccess!")) {
    AState.SkipWithError("unexpected response");
  }
  AState.SetBytesProcessed(static_cast<std::int64_t>(LBytes));
}
BENCHMARK(BM_WholeRequest);

// wrk's keep-alive request, Id_KeepAliveRequests of them back to back on one connection: the
// kept-alive path, per request (the connection's end is shared by all of them).
constexpr int Id_KeepAliveRequests = 100;
const std::string Id_KeepAliveInput = [] {
  std::string LInput;
  for (int i = 0; i < Id_KeepAliveRequests; ++i) {
    LInput += "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
  }
  return LInput;
}();

void BM_KeepAliveRequest(benchmark::State& AState) {
  const TLanvexMessage LMessage;
  TComponentPtr<TBenchServer> LServer(CreateComponent<TBenchServer>(nullptr, &LMessage));
  LServer->SetKeepAlive(true);
  TMemoryConnection LConn;
  TIdContext LContext(LConn.Connection.get(), nullptr);
  LContext.SetOwnsConnection(false);
  // The input's end ends the loop as a peer's close does, by EIdConnClosedGracefully.
  const auto LServeAll = [&] {
    LConn.IO->Reload(Id_KeepAliveInput);
    try {
      LServer->Serve(&LContext);
    } catch (const EIdConnClosedGracefully&) {
    }
  };
  LServeAll();  // first-use work (the body charset's encoding) is not per request
  std::size_t LBytes = 0;
  for (auto _ : AState) {
    LServeAll();
    LBytes += LConn.IO->Output().size();
  }
  const std::string& LOut = LConn.IO->Output();
  std::size_t LResponses = 0;
  for (std::size_t LAt = LOut.find("HTTP/1.1 200 OK\r\n"); LAt != std::string::npos;
       LAt = LOut.find("HTTP/1.1 200 OK\r\n", LAt + 1)) {
    ++LResponses;
  }
  if (LResponses != Id_KeepAliveRequests || !LOut.ends_with("\r\n\r\nSuccess!")) {
    AState.SkipWithError("unexpected response");
  }
  AState.SetBytesProcessed(static_cast<std::int64_t>(LBytes));
  AState.SetItemsProcessed(AState.iterations() * Id_KeepAliveRequests);
}
BENCHMARK(BM_KeepAliveRequest);

}  // namespace
}  // namespace lanvex

BENCHMARK_MAIN();
