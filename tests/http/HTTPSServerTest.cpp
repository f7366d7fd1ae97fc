// HTTPS through TIdServerIOHandlerSSLOpenSSL and the client-side TIdSSLIOHandlerSocketOpenSSL,
// over real loopback sockets, against real clients (curl, Python's ssl, openssl s_client) and
// hostile ones (slow or partial hellos, plain HTTP on the TLS port, TLS on a plain port). Every
// test runs under each scheduler the library has.
#include "io/IdSSLOpenSSL.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/HttpTestClient.h"
#include "tests/http/TLSTestServer.h"
#include "tests/io/ChildProcess.h"

namespace lanvex {
namespace {

using testing::RunChild;
using testing::TChildResult;
using testing::THttpTestClient;
using testing::TLoopbackClient;
using testing::TTestScheduler;
using testing::TTLSServerSettings;
using testing::TTLSTestServer;
using testing::WaitUntil;

constexpr int Id_ClientWaitMs = 20000;

bool Contains(const std::string& AText, const std::string& APart) {
  return AText.find(APart) != std::string::npos;
}

std::size_t CountOf(const std::string& AText, const std::string& APart) {
  std::size_t LCount = 0;
  for (std::size_t LAt = AText.find(APart); LAt != std::string::npos;
       LAt = AText.find(APart, LAt + 1)) {
    ++LCount;
  }
  return LCount;
}

TChildResult Python(const std::vector<std::string>& AArgs) {
  std::vector<std::string> LArgv{LANVEX_PYTHON, LANVEX_TLS_CLIENT};
  LArgv.insert(LArgv.end(), AArgs.begin(), AArgs.end());
  return RunChild(LArgv);
}

// The first flight of a TLS client, as OpenSSL makes it.
std::string ClientHello() {
  SSL_CTX* LContext = SSL_CTX_new(TLS_client_method());
  SSL* LSSL = SSL_new(LContext);
  BIO* LIn = BIO_new(BIO_s_mem());
  BIO* LOut = BIO_new(BIO_s_mem());
  SSL_set_bio(LSSL, LIn, LOut);
  SSL_set_connect_state(LSSL);
  SSL_do_handshake(LSSL);
  std::string LHello(BIO_ctrl_pending(LOut), '\0');
  BIO_read(LOut, LHello.data(), static_cast<int>(LHello.size()));
  SSL_free(LSSL);
  SSL_CTX_free(LContext);
  return LHello;
}

// Milliseconds until the server ends a connection on which AClient behaves as it does; -1
// when it does not end within AWaitMs.
long long MillisecondsUntilClosed(TLoopbackClient& AClient, int AWaitMs) {
  const auto LStart = std::chrono::steady_clock::now();
  std::string LIgnored;
  if (AClient.WaitEnd(AWaitMs, LIgnored) != TLoopbackClient::eClosed) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               LStart)
      .count();
}

class HTTPSServerTest : public ::testing::TestWithParam<TTestScheduler> {
 protected:
  TTLSServerSettings Settings(bool ATLS = true, std::int32_t AHeaderTimeout = 0) const {
    TTLSServerSettings LSettings;
    LSettings.TLS = ATLS;
    LSettings.HeaderTimeout = AHeaderTimeout;
    LSettings.Scheduler = GetParam();
    return LSettings;
  }

  // A client-side handler for AServer's port, trusting its certificate unless told otherwise.
  static TComponentPtr<TIdSSLIOHandlerSocketOpenSSL> Client(TTLSTestServer& AServer,
                                                            bool AIPv6 = false) {
    TComponentPtr<TIdSSLIOHandlerSocketOpenSSL> LClient(
        CreateComponent<TIdSSLIOHandlerSocketOpenSSL>(nullptr));
    LClient->SetIPVersion(AIPv6 ? Id_IPv6 : Id_IPv4);
    LClient->SetHost(AIPv6 ? u"::1" : u"127.0.0.1");
    LClient->SetPort(AServer.Port(AIPv6));
    LClient->SetReadTimeout(Id_ClientWaitMs);
    LClient->SetConnectTimeout(Id_ClientWaitMs);
    LClient->SSLOptions().SetRootCertFile(Utf8ToString(AServer.CertFile()));
    LClient->SetPassThrough(false);
    return LClient;
  }

  // One request and its response body (by Content-Length) over an open handler.
  static std::string Get(TIdIOHandler& AIO, const String& APath = u"/") {
    AIO.Write(u"GET " + APath + u" HTTP/1.1\r\nHost: x\r\n\r\n");
    const String LStatus = AIO.ReadLn();
    EXPECT_EQ(StringToUtf8(LStatus), "HTTP/1.1 200 OK");
    std::int32_t LLength = 0;
    for (String LLine = AIO.ReadLn(); !LLine.empty(); LLine = AIO.ReadLn()) {
      const std::string LText = StringToUtf8(LLine);
      if (LText.rfind("Content-Length: ", 0) == 0) LLength = std::stoi(LText.substr(16));
    }
    return StringToUtf8(AIO.ReadString(LLength));
  }
};

TEST_P(HTTPSServerTest, CurlVerifiesTheWrittenCertificateOnBothFamiliesAndKeepsTheConnection) {
  TTLSTestServer LServer(Settings());
  for (const bool LIPv6 : {false, true}) {
    SCOPED_TRACE(LIPv6 ? "IPv6" : "IPv4");
    const std::string LBase = std::string("https://") + (LIPv6 ? "[::1]" : "127.0.0.1") + ":" +
                              std::to_string(LServer.Port(LIPv6));
    const TChildResult LCurl = RunChild({"curl", "-sS", "-g", "--http1.1", "--max-time", "20",
                                         "--cacert", LServer.CertFile(), "-w",
                                         "|connects %{num_connects} verify %{ssl_verify_result}\n",
                                         LBase + "/first", LBase + "/second"});
    ASSERT_EQ(LCurl.ExitCode, 0) << LCurl.Output;
    EXPECT_EQ(CountOf(LCurl.Output, "Hello over TLS TLSv1.3 http/1.1\n"), 2u) << LCurl.Output;
    // The second transfer reused the first one's connection.
    EXPECT_TRUE(Contains(LCurl.Output, "|connects 1 verify 0\n")) << LCurl.Output;
    EXPECT_TRUE(Contains(LCurl.Output, "|connects 0 verify 0\n")) << LCurl.Output;
  }
  EXPECT_EQ(LServer.Requests(), 4);
}

TEST_P(HTTPSServerTest, CurlSendsAChunkedBodyThroughTLS) {
  TTLSTestServer LServer(Settings());
  testing::TTempDir LDir;
  const std::string LBody = LDir.Write("body.bin", std::string(3 * 1024 * 1024 + 17, 'b'));
  const TChildResult LCurl = RunChild(
      {"curl", "-sS", "--http1.1", "--max-time", "60", "--cacert", LServer.CertFile(), "-H",
       "Transfer-Encoding: chunked", "-H", "Content-Type: application/octet-stream",
       "--data-binary", "@" + LBody, "https://127.0.0.1:" + LServer.Port4Text() + "/upload"});
  ASSERT_EQ(LCurl.ExitCode, 0) << LCurl.Output;
  EXPECT_EQ(LCurl.Output, "received " + std::to_string(3 * 1024 * 1024 + 17) + "\n");
}

// Python's ssl module: verified keep-alive on both families, chunked and large bodies (the large
// one counted and dropped by the server), records arriving in pieces of a few bytes, session
// resumption by ticket in both versions, and the strict X.509 checks.
TEST_P(HTTPSServerTest, PythonClientsOverTLS) {
  TTLSTestServer LServer(Settings());
  const std::string LPort4 = LServer.Port4Text();
  const std::string LPort6 = std::to_string(LServer.Port(true));
  const std::string& LCa = LServer.CertFile();
  struct TCase {
    std::vector<std::string> Args;
    std::vector<std::string> Expected;
  };
  const TCase LCases[] = {
      {{"keepalive", "127.0.0.1", LPort4, LCa, "3"},
       {"version TLSv1.3", "alpn http/1.1", "body Hello over TLS TLSv1.3 http/1.1", "requests 3"}},
      {{"keepalive", "::1", LPort6, LCa, "2"}, {"version TLSv1.3", "requests 2"}},
      {{"chunked", "127.0.0.1", LPort4, LCa, "1000003"}, {"received 1000003"}},
      {{"large", "::1", LPort6, LCa, "67108864"}, {"received 67108864"}},
      {{"split", "127.0.0.1", LPort4, LCa}, {"version TLSv1.3", "split ok"}},
      {{"resume", "127.0.0.1", LPort4, LCa, "1.2"}, {"second TLSv1.2 reused True"}},
      {{"resume", "::1", LPort6, LCa, "1.3"}, {"second TLSv1.3 reused True"}},
      {{"strict", "127.0.0.1", LPort4, LCa}, {"strict ok TLSv1.3"}},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Args[0] + " " + LCase.Args[1]);
    const TChildResult LRun = Python(LCase.Args);
    EXPECT_EQ(LRun.ExitCode, 0) << LRun.Output;
    for (const std::string& LPart : LCase.Expected) {
      EXPECT_TRUE(Contains(LRun.Output, LPart)) << LRun.Output;
    }
  }
  // A kept-alive client that leaves between requests is reported as a graceful close, as on
  // plain HTTP; nothing else may have gone wrong.
  for (const std::string& LFailure : LServer.Exceptions()) {
    EXPECT_EQ(LFailure, "Connection Closed Gracefully.");
  }
}

TEST_P(HTTPSServerTest, OpenSSLClientFindsOldVersionsAndRenegotiationRefusedAndTLS13Chosen) {
  TTLSTestServer LServer(Settings());
  const std::string LTarget = "127.0.0.1:" + LServer.Port4Text();
  struct TCase {
    std::vector<std::string> Extra;
    std::string Input;
    bool Established;
    std::vector<std::string> Expected;
  };
  const TCase LCases[] = {
      // The client's own security level would refuse these versions first.
      {{"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, "", false, {"alert protocol version"}},
      {{"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, "", false, {"alert protocol version"}},
      {{"-tls1_2"}, "", true, {"Protocol version: TLSv1.2"}},
      {{}, "", true, {"Protocol version: TLSv1.3"}},
      {{"-tls1_2"}, "R\n", true, {"no renegotiation"}},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Extra.empty() ? std::string("default") : LCase.Extra[0] + LCase.Input);
    std::vector<std::string> LArgv{"openssl", "s_client", "-brief",          "-connect",
                                   LTarget,   "-CAfile",  LServer.CertFile()};
    LArgv.insert(LArgv.end(), LCase.Extra.begin(), LCase.Extra.end());
    const TChildResult LRun = RunChild(LArgv, LCase.Input);
    EXPECT_FALSE(LRun.TimedOut) << LRun.Output;
    EXPECT_EQ(Contains(LRun.Output, "CONNECTION ESTABLISHED"), LCase.Established) << LRun.Output;
    for (const std::string& LPart : LCase.Expected) {
      EXPECT_TRUE(Contains(LRun.Output, LPart)) << LRun.Output;
    }
  }
  // The server says why it refused the old versions.
  EXPECT_TRUE(LServer.HasException("TLS handshake failed: unsupported protocol"));
}

// A client that opens and never finishes its hello is cut like a trickling header: silent,
// stopping halfway, or sending a byte at a time that would take far longer than the deadline.
TEST_P(HTTPSServerTest, AHandshakeThatDoesNotFinishIsCutByTheHeaderDeadline) {
  // Long enough for a real handshake on a loaded machine under sanitizers.
  constexpr int LHeaderTimeoutMs = 2000;
  TTLSTestServer LServer(Settings(true, LHeaderTimeoutMs));
  const std::string LHello = ClientHello();
  ASSERT_GT(LHello.size(), 100u);
  {
    SCOPED_TRACE("silent");
    TLoopbackClient LClient(LServer.Port());
    const long long LMs = MillisecondsUntilClosed(LClient, 10000);
    EXPECT_GE(LMs, 0);
  }
  {
    SCOPED_TRACE("half a hello");
    TLoopbackClient LClient(LServer.Port(true), true);
    LClient.Send(LHello.substr(0, LHello.size() / 2));
    EXPECT_GE(MillisecondsUntilClosed(LClient, 10000), 0);
  }
  {
    SCOPED_TRACE("a byte every 50 ms");
    TLoopbackClient LClient(LServer.Port());
    const auto LStart = std::chrono::steady_clock::now();
    bool LCut = false;
    for (std::size_t i = 0; i < LHello.size() && !LCut; ++i) {
      try {
        LClient.Send(LHello.substr(i, 1));
      } catch (const std::runtime_error&) {
        LCut = true;  // the server is gone
        break;
      }
      std::string LData;
      LCut = LClient.WaitEnd(50, LData) == TLoopbackClient::eClosed;
    }
    EXPECT_TRUE(LCut);
    EXPECT_LT(std::chrono::steady_clock::now() - LStart, std::chrono::seconds(10));
  }
  // The server still serves a client that is quick enough.
  TComponentPtr<TIdSSLIOHandlerSocketOpenSSL> LClient = Client(LServer);
  LClient->Open();
  EXPECT_EQ(Get(*LClient), "Hello over TLS TLSv1.3 http/1.1\n");
}

TEST_P(HTTPSServerTest, PlainHTTPOnTheTLSPortIsClosedWithoutAReply) {
  TTLSTestServer LServer(Settings());
  {
    THttpTestClient LClient(LServer.Port());
    LClient.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string LExtra;
    EXPECT_TRUE(LClient.WaitClosed(LExtra));
    EXPECT_FALSE(Contains(LExtra, "HTTP/1.1")) << LExtra;
  }
  EXPECT_TRUE(WaitUntil([&] { return LServer.HasException("TLS handshake failed: http request"); }))
      << (LServer.Exceptions().empty() ? std::string() : LServer.Exceptions().front());
  TComponentPtr<TIdSSLIOHandlerSocketOpenSSL> LClient = Client(LServer, true);
  LClient->Open();
  EXPECT_EQ(Get(*LClient), "Hello over TLS TLSv1.3 http/1.1\n");
}

TEST_P(HTTPSServerTest, TLSClientsOnAPlainPortFailCleanly) {
  TTLSTestServer LServer(Settings(false, 2000));
  const TChildResult LPython = Python({"plain", "127.0.0.1", LServer.Port4Text()});
  EXPECT_EQ(LPython.ExitCode, 0) << LPython.Output;
  EXPECT_TRUE(Contains(LPython.Output, "refused:")) << LPython.Output;

  TComponentPtr<TIdSSLIOHandlerSocketOpenSSL> LTLS(
      CreateComponent<TIdSSLIOHandlerSocketOpenSSL>(nullptr));
  LTLS->SetHost(u"127.0.0.1");
  LTLS->SetPort(LServer.Port());
  LTLS->SetReadTimeout(Id_ClientWaitMs);
  LTLS->SetPassThrough(false);
  // The server sees a handshake record where a request line begins and closes at once, without
  // waiting for a line end the hello may not hold: a handshake failure, not a hang.
  EXPECT_THROW(LTLS->Open(), EIdOSSLHandshakeError);
  const std::uint64_t LUntil = TickCount64() + 10000;
  while (!LServer.HasException("A TLS handshake reached a port that serves plain HTTP") &&
         TickCount64() < LUntil) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(LServer.HasException("A TLS handshake reached a port that serves plain HTTP"));

  THttpTestClient LPlain(LServer.Port());
  LPlain.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(LPlain.ReadResponse().Body, "Hello over plain HTTP\n");
}

// What a checking program tells apart when the hello gets no TLS answer: a peer that closes at
// once, and one that keeps the connection open and says nothing (the read time-out).
TEST_P(HTTPSServerTest, ClientHandshakeReportsAPeerThatClosesOrNeverAnswers) {
  const int LListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(LListener, 0);
  sockaddr_in LAddr{};
  LAddr.sin_family = AF_INET;
  LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t LLength = sizeof(LAddr);
  ASSERT_EQ(::bind(LListener, reinterpret_cast<sockaddr*>(&LAddr), sizeof(LAddr)), 0);
  ASSERT_EQ(::listen(LListener, 4), 0);
  ASSERT_EQ(::getsockname(LListener, reinterpret_cast<sockaddr*>(&LAddr), &LLength), 0);
  auto LClient = [&](std::int32_t ATimeout) {
    TComponentPtr<TIdSSLIOHandlerSocketOpenSSL> LTLS(
        CreateComponent<TIdSSLIOHandlerSocketOpenSSL>(nullptr));
    LTLS->SetHost(u"127.0.0.1");
    LTLS->SetPort(ntohs(LAddr.sin_port));
    LTLS->SetReadTimeout(ATimeout);
    LTLS->SetPassThrough(false);
    return LTLS;
  };
  {
    std::thread LCloser([LListener] {
      const int LPeer = ::accept(LListener, nullptr, nullptr);
      if (LPeer >= 0) ::close(LPeer);
    });
    TComponentPtr<TIdSSLIOHandlerSocketOpenSSL> LTLS = LClient(Id_ClientWaitMs);
    try {
      LTLS->Open();
      ADD_FAILURE() << "the handshake succeeded";
    } catch (const EIdOSSLHandshakeError& E) {
      EXPECT_EQ(StringToUtf8(E.Message()), "TLS handshake failed: the peer closed the connection");
    } catch (const EIdSocketError& E) {
      // The close raced the hello's send: a reset.
      EXPECT_TRUE(E.LastError() == Id_WSAECONNRESET || E.LastError() == Id_WSAESHUTDOWN);
    }
    LCloser.join();
  }
  {
    TComponentPtr<TIdSSLIOHandlerSocketOpenSSL> LTLS = LClient(300);
    EXPECT_THROW(LTLS->Open(), EIdReadTimeout);
  }
  ::close(LListener);
}

// One server, plain and TLS ports side by side: the server asks OnQuerySSLPort per connection.
TEST_P(HTTPSServerTest, PlainAndTLSPortsOfOneServer) {
  TTLSServerSettings LSettings = Settings();
  LSettings.PlainPortToo = true;
  TTLSTestServer LServer(LSettings);
  THttpTestClient LPlain(LServer.PlainPort());
  LPlain.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(LPlain.ReadResponse().Body, "Hello over plain HTTP\n");
  TComponentPtr<TIdSSLIOHandlerSocketOpenSSL> LTLS = Client(LServer);
  LTLS->Open();
  EXPECT_EQ(Get(*LTLS), "Hello over TLS TLSv1.3 http/1.1\n");
}

// The client-side handler: the session it reports, and the verification outcomes a checking
// program needs to tell apart (trusted, self-signed, name mismatch), refused or only recorded.
TEST_P(HTTPSServerTest, ClientHandlerTalksToTheServerHandlerAndReportsVerification) {
  TTLSTestServer LServer(Settings());
  for (const bool LIPv6 : {false, true}) {
    SCOPED_TRACE(LIPv6 ? "IPv6" : "IPv4");
    TComponentPtr<TIdSSLIOHandlerSocketOpenSSL> LClient = Client(LServer, LIPv6);
    LClient->Open();
    EXPECT_EQ(Get(*LClient), "Hello over TLS TLSv1.3 http/1.1\n");
    EXPECT_EQ(Get(*LClient, u"/again"), "Hello over TLS TLSv1.3 http/1.1\n");
    EXPECT_EQ(StringToUtf8(LClient->SSLProtocolVersion()), "TLSv1.3");
    EXPECT_EQ(StringToUtf8(LClient->SelectedALPN()), "http/1.1");
    EXPECT_FALSE(LClient->SSLCipherName().empty());
    EXPECT_EQ(LClient->VerifyResult(), X509_V_OK);
    EXPECT_EQ(LClient->PeerCertificate().FingerprintSHA256(),
              LServer.Certificate().FingerprintSHA256());
    LClient->Close();
  }

  struct TCase {
    const char* Name;
    String Host;
    bool Trust;
    TIdSSLVerifyMode Mode;
    long Result;
    const char* Failure;  // null: the handshake succeeds
  };
  const TCase LCases[] = {
      {"untrusted, recorded", u"127.0.0.1", false, sslvrfNone,
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, nullptr},
      {"untrusted, refused", u"127.0.0.1", false, sslvrfPeer, 0,
       "certificate verify failed (self-signed certificate)"},
      {"name mismatch, recorded", u"localhost", true, sslvrfNone, X509_V_ERR_HOSTNAME_MISMATCH,
       nullptr},
      {"name mismatch, refused", u"localhost", true, sslvrfPeer, 0, "hostname mismatch"},
      {"DNS name", Utf8ToString(TTLSTestServer::Id_DNSName), true, sslvrfPeer, X509_V_OK, nullptr},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TComponentPtr<TIdSSLIOHandlerSocketOpenSSL> LClient(
        CreateComponent<TIdSSLIOHandlerSocketOpenSSL>(nullptr));
    LClient->SetHost(LCase.Host);
    LClient->SetPort(LServer.Port());
    LClient->SetReadTimeout(Id_ClientWaitMs);
    if (LCase.Trust) LClient->SSLOptions().SetRootCertFile(Utf8ToString(LServer.CertFile()));
    LClient->SSLOptions().SetVerifyMode(LCase.Mode);
    if (LCase.Host == Utf8ToString(TTLSTestServer::Id_DNSName)) {
      // Connect to the loopback address but present and check the certificate's DNS name.
      LClient->SetHost(u"127.0.0.1");
      LClient->Open();
      LClient->SetHost(LCase.Host);
      LClient->SetPassThrough(false);
    } else {
      LClient->SetPassThrough(false);
      if (LCase.Failure != nullptr) {
        try {
          LClient->Open();
          ADD_FAILURE() << "the handshake succeeded";
        } catch (const EIdOSSLHandshakeError& E) {
          EXPECT_TRUE(Contains(StringToUtf8(E.Message()), LCase.Failure))
              << StringToUtf8(E.Message());
        }
        continue;
      }
      LClient->Open();
    }
    EXPECT_EQ(LClient->VerifyResult(), LCase.Result) << StringToUtf8(LClient->VerifyResultText());
    EXPECT_EQ(Get(*LClient), "Hello over TLS TLSv1.3 http/1.1\n");
  }
}

// Two requests in one record: after the first, the second is already decrypted inside OpenSSL
// and nothing more will come from the socket, so the wait for it must not block (under the
// header deadline every wait has a limit, so a wait on the socket alone would time out).
TEST_P(HTTPSServerTest, RequestsAlreadyDecryptedAreServedWithoutWaitingOnTheSocket) {
  TTLSTestServer LServer(Settings(true, 3000));
  TComponentPtr<TIdSSLIOHandlerSocketOpenSSL> LClient = Client(LServer);
  LClient->Open();
  const std::string LPadding(1500, 'p');
  const String LRequest =
      u"GET / HTTP/1.1\r\nHost: x\r\nX-Padding: " + Utf8ToString(LPadding) + u"\r\n\r\n";
  LClient->Write(LRequest + LRequest);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(StringToUtf8(LClient->ReadLn()), "HTTP/1.1 200 OK");
    std::int32_t LLength = 0;
    for (String LLine = LClient->ReadLn(); !LLine.empty(); LLine = LClient->ReadLn()) {
      const std::string LText = StringToUtf8(LLine);
      if (LText.rfind("Content-Length: ", 0) == 0) LLength = std::stoi(LText.substr(16));
    }
    EXPECT_EQ(StringToUtf8(LClient->ReadString(LLength)), "Hello over TLS TLSv1.3 http/1.1\n");
  }
}

// Deactivation shuts every socket down from its own thread: a worker in the middle of a
// handshake and one waiting on a kept-alive TLS connection both end, and the stop is prompt.
TEST_P(HTTPSServerTest, StoppingTheServerEndsHandshakesAndIdleTLSConnections) {
  TTLSTestServer LServer(Settings());
  const std::string LHello = ClientHello();
  TLoopbackClient LHalfway(LServer.Port());
  LHalfway.Send(LHello.substr(0, 20));
  TComponentPtr<TIdSSLIOHandlerSocketOpenSSL> LIdle = Client(LServer);
  LIdle->Open();
  EXPECT_EQ(Get(*LIdle), "Hello over TLS TLSv1.3 http/1.1\n");
  ASSERT_TRUE(WaitUntil([&] { return LServer.Server().Contexts()->Count() == 2; }));

  const auto LStart = std::chrono::steady_clock::now();
  LServer.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - LStart, std::chrono::seconds(5));
  EXPECT_GE(MillisecondsUntilClosed(LHalfway, 5000), 0);
  EXPECT_THROW(LIdle->ReadLn(), EIdConnClosedGracefully);
}

TEST_P(HTTPSServerTest, ActivationFailsNamingAnUnreadableCertificate) {
  TComponentPtr<TIdHTTPServer> LServer(CreateComponent<TIdHTTPServer>(nullptr));
  auto* LIOHandler = CreateComponent<TIdServerIOHandlerSSLOpenSSL>(LServer.get());
  LIOHandler->SSLOptions().SetCertFile(u"/nonexistent/lanvex.pem");
  LServer->SetIOHandler(LIOHandler);
  LServer->SetScheduler(testing::MakeTestScheduler(GetParam(), LServer.get()));
  TIdSocketHandle* LBinding = LServer->Bindings()->Add();
  LBinding->SetIP(u"127.0.0.1");
  LBinding->SetPort(0);
  try {
    LServer->SetActive(true);
    ADD_FAILURE() << "activated without a certificate";
  } catch (const EIdOSSLCertificateError& E) {
    EXPECT_EQ(StringToUtf8(E.Message()),
              "Could not read the certificate file \"/nonexistent/lanvex.pem\": No such file or "
              "directory");
  }
  EXPECT_FALSE(LServer->Active());
}

// The scheduler of the run (CTest's fiber copy sets it); the name stays the same, since CTest
// lists the tests once, without that setting, and then runs each by its name.
INSTANTIATE_TEST_SUITE_P(Schedulers, HTTPSServerTest, ::testing::Values(testing::RunScheduler()),
                         [](const ::testing::TestParamInfo<TTestScheduler>&) {
                           return std::string("OfTheRun");
                         });

}  // namespace
}  // namespace lanvex
