// An HTTP server for the TLS tests: bound to 127.0.0.1 and ::1 (port 0 each), serving HTTPS
// through TIdServerIOHandlerSSLOpenSSL with a certificate made for the test and written to a
// directory of its own (so clients can be told to trust it), or plain HTTP. The scheduler is a
// setting, so every test can run under each scheduler the library has.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "http/IdCustomHTTPServer.h"
#include "io/IdSSLOpenSSL.h"
#include "tcp/IdSchedulerOfFiber.h"
#include "tcp/IdSchedulerOfThreadDefault.h"
#include "tests/io/TempDir.h"
#include "tests/support/TestScheduler.h"

namespace lanvex::testing {

enum TTestScheduler { tsThreads, tsFibers };

// The scheduler of this run: fibers in the copy CTest runs with LANVEX_TEST_SCHEDULER=fiber.
inline TTestScheduler RunScheduler() {
  return TestWithFibers() ? tsFibers : tsThreads;
}

// A scheduler owned by AOwner.
inline TIdScheduler* MakeTestScheduler(TTestScheduler AScheduler, TComponent* AOwner) {
  switch (AScheduler) {
    case tsThreads:
      return CreateComponent<TIdSchedulerOfThreadDefault>(AOwner);
    case tsFibers: {
      auto* LScheduler = CreateComponent<TIdSchedulerOfFiber>(AOwner);
      // Two workers even on one processor, so that pinning to a worker is seen.
      LScheduler->SetWorkerCount(2);
      return LScheduler;
    }
  }
  return nullptr;
}

// Request bodies are counted, not kept.
class TCountingStream : public TStream {
 public:
  std::int64_t Read(void*, std::int64_t) override { return 0; }
  std::int64_t Write(const void*, std::int64_t ACount) override {
    FCount += ACount;
    return ACount;
  }
  std::int64_t Seek(std::int64_t, TSeekOrigin) override { return 0; }
  std::int64_t Size() override { return 0; }
  void SetSize(std::int64_t) override {}
  std::int64_t Count() const { return FCount; }

 private:
  std::int64_t FCount = 0;
};

struct TTLSServerSettings {
  bool TLS = true;
  // With TLS: one more IPv4 port on the same server that stays plain (OnQuerySSLPort).
  bool PlainPortToo = false;
  std::int32_t HeaderTimeout = 0;
  TTestScheduler Scheduler = tsThreads;
};

// GET and HEAD of any path answer "Hello over TLS" with the TLS version and ALPN the server
// side saw (or "Hello over plain HTTP"); POST answers "received N" with the body's byte count.
class TTLSTestServer {
 public:
  static constexpr char Id_DNSName[] = "lanvex-test.example";

  explicit TTLSTestServer(TTLSServerSettings ASettings = {}) : FSettings(ASettings) {
    FCertificate =
        TIdX509::MakeSelfSigned({Utf8ToString(Id_DNSName)}, {u"127.0.0.1", u"0:0:0:0:0:0:0:1"});
    FCertFile = FDir.File("cert.pem");
    FKeyFile = FDir.File("key.pem");
    FCertificate.SaveToFile(Utf8ToString(FCertFile));
    FCertificate.SaveKeyToFile(Utf8ToString(FKeyFile));

    FServer.reset(CreateComponent<TIdHTTPServer>(nullptr));
    FServer->SetKeepAlive(true);
    FServer->SetHeaderTimeout(FSettings.HeaderTimeout);
    FServer->SetScheduler(MakeTestScheduler(FSettings.Scheduler, FServer.get()));
    if (FSettings.TLS) {
      FIOHandler = CreateComponent<TIdServerIOHandlerSSLOpenSSL>(FServer.get());
      FIOHandler->SSLOptions().SetCertFile(Utf8ToString(FCertFile));
      FIOHandler->SSLOptions().SetKeyFile(Utf8ToString(FKeyFile));
      FServer->SetIOHandler(FIOHandler);
    }
    FServer->SetOnCreatePostStream(
        [](TIdContext*, TIdHeaderList*, TStream*& VStream) { VStream = new TCountingStream(); });
    FServer->SetOnCommandGet(
        [this](TIdContext* AContext, TIdHTTPRequestInfo* ARequest, TIdHTTPResponseInfo* AResponse) {
          Answer(AContext, ARequest, AResponse);
        });
    FServer->SetOnException([this](TIdContext*, const Exception& AException) {
      std::lock_guard<std::mutex> LGuard(FLock);
      FExceptions.push_back(StringToUtf8(AException.Message()));
    });
    // Bindings start at the server's default port (80); the system chooses here.
    FServer->SetDefaultPort(0);
    TIdSocketHandle* LBinding4 = FServer->Bindings()->Add();
    LBinding4->SetIP(u"127.0.0.1");
    TIdSocketHandle* LBinding6 = FServer->Bindings()->Add();
    LBinding6->SetIPVersion(Id_IPv6);
    LBinding6->SetIP(u"::1");
    TIdSocketHandle* LPlain = nullptr;
    if (FSettings.TLS && FSettings.PlainPortToo) {
      LPlain = FServer->Bindings()->Add();
      LPlain->SetIP(u"127.0.0.1");
      // Known once bound; no client can reach the port before.
      FServer->SetOnQuerySSLPort(
          [this](std::uint16_t APort, bool& VUseSSL) { VUseSSL = APort != FPlainPort.load(); });
    }
    FServer->SetActive(true);
    FPort4 = LBinding4->Port();
    FPort6 = LBinding6->Port();
    if (LPlain != nullptr) FPlainPort = LPlain->Port();
  }
  ~TTLSTestServer() { Stop(); }
  TTLSTestServer(const TTLSTestServer&) = delete;
  TTLSTestServer& operator=(const TTLSTestServer&) = delete;

  void Stop() {
    if (FServer) FServer->SetActive(false);
  }

  std::uint16_t Port(bool AIPv6 = false) const { return AIPv6 ? FPort6 : FPort4; }
  std::string Port4Text() const { return std::to_string(FPort4); }
  std::uint16_t PlainPort() const { return FPlainPort.load(); }
  const std::string& CertFile() const { return FCertFile; }
  const TIdX509& Certificate() const { return FCertificate; }
  TIdHTTPServer& Server() { return *FServer; }
  TIdServerIOHandlerSSLOpenSSL* IOHandler() { return FIOHandler; }
  std::vector<std::string> Exceptions() {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FExceptions;
  }
  bool HasException(const std::string& APart) {
    for (const std::string& LText : Exceptions()) {
      if (LText.find(APart) != std::string::npos) return true;
    }
    return false;
  }
  int Requests() {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FRequests;
  }

 private:
  void Answer(TIdContext* AContext, TIdHTTPRequestInfo* ARequest, TIdHTTPResponseInfo* AResponse) {
    {
      std::lock_guard<std::mutex> LGuard(FLock);
      ++FRequests;
    }
    if (auto* LBody = dynamic_cast<TCountingStream*>(ARequest->PostStream())) {
      AResponse->SetContentText(u"received " + IntToStr(LBody->Count()) + u"\n");
      return;
    }
    auto* LTLS = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(AContext->Connection()->IOHandler());
    if (LTLS != nullptr && LTLS->SSLActive()) {
      AResponse->SetContentText(u"Hello over TLS " + LTLS->SSLProtocolVersion() + u" " +
                                LTLS->SelectedALPN() + u"\n");
    } else {
      AResponse->SetContentText(u"Hello over plain HTTP\n");
    }
  }

  TTLSServerSettings FSettings;
  TTempDir FDir;
  TIdX509 FCertificate;
  std::string FCertFile;
  std::string FKeyFile;
  TComponentPtr<TIdHTTPServer> FServer;
  TIdServerIOHandlerSSLOpenSSL* FIOHandler = nullptr;  // owned by the server
  std::uint16_t FPort4 = 0;
  std::uint16_t FPort6 = 0;
  std::atomic<std::uint16_t> FPlainPort{0};
  std::mutex FLock;
  std::vector<std::string> FExceptions;
  int FRequests = 0;
};

}  // namespace lanvex::testing
