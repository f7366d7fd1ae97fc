// The whole request path: the bytes are one connection's input, ending with the peer's end of
// stream, run through the HTTP server's real request loop with the window's handler, keep-alive
// on and sessions started for every request. Whatever the bytes, the loop must end (the input
// runs out) without a crash, a leak or a failure that is not ours.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/LanvexHandler.h"
#include "fuzz/FuzzInput.h"
#include "tests/io/SocketPairIOHandler.h"

using namespace lanvex;

namespace {

// The socket pair's buffer takes the whole input before the loop starts reading; much larger
// inputs would block the feeding.
constexpr std::size_t Id_MaxInput = 64 * 1024;
// Long enough that no session goes stale during a run; they are cleared after each run.
constexpr std::int32_t Id_SessionTimeOut = 60 * 60 * 1000;

// Responses are counted, not sent: nobody reads the other end while the loop runs, and a long
// run of small requests would otherwise fill the socket buffer and block the loop.
class TFuzzIOHandler : public testing::TSocketPairIOHandler {
 public:
  std::int64_t Sent = 0;

 protected:
  using TSocketPairIOHandler::TSocketPairIOHandler;
  ~TFuzzIOHandler() override = default;

  std::int32_t SendChunk(const TIdBytes&, std::int32_t, std::int32_t ALength) override {
    Sent += ALength;
    return ALength;
  }
};

class TFuzzHTTPServer : public TIdHTTPServer {
 public:
  bool Serve(TIdContext* AContext) { return RunRequestLoop(AContext); }

 protected:
  using TIdHTTPServer::TIdHTTPServer;
  ~TFuzzHTTPServer() override = default;
};

struct TFuzzSetup {
  TLanvexMessage Message;
  TComponentPtr<TFuzzHTTPServer> Server{CreateComponent<TFuzzHTTPServer>(nullptr)};
  TComponentPtr<TIdHTTPDefaultSessionList> Sessions{
      CreateComponent<TIdHTTPDefaultSessionList>(nullptr)};

  TFuzzSetup() {
    Server->SetKeepAlive(true);
    Server->SetServerSoftware(u"Lanvex fuzz");
    Server->SetSessionList(Sessions.get());
    Server->SetSessionState(true);
    Server->SetSessionTimeOut(Id_SessionTimeOut);
    Sessions->SetSessionTimeout(Id_SessionTimeOut);
    Server->SetAutoStartSession(true);
    Server->SetOnCommandGet([this](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* A) {
      AnswerWithMessage(Message, A);
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  if (ASize > Id_MaxInput) return 0;
  static TFuzzSetup* LSetup = new TFuzzSetup();  // kept to process end

  const auto LIoOwned = CreateComponent<TFuzzIOHandler>(nullptr);
  TFuzzIOHandler& LIo = *LIoOwned;
  LIo.Feed(std::string(reinterpret_cast<const char*>(AData), ASize));
  LIo.PeerShutdownWrite();
  TComponentPtr<TIdTCPConnection> LConnection(CreateComponent<TIdTCPConnection>(nullptr));
  LConnection->SetIOHandler(&LIo);
  {
    TIdContext LContext(LConnection.get(), nullptr);
    LContext.SetOwnsConnection(false);
    try {
      FuzzCheck(!LSetup->Server->Serve(&LContext));
    } catch (const EIdException&) {
      // Parse failures, the end of the input, limits: the worker would report these.
    }
  }
  LConnection->SetIOHandler(nullptr);
  LSetup->Sessions->Clear();
  return 0;
}
