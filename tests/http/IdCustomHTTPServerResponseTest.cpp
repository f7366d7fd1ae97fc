#include "http/IdCustomHTTPServerResponse.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "../io/SocketPairIOHandler.h"
#include "io/IdIOHandlerStack.h"
#include "platform/Files.h"
#include "protocol/IdGlobalProtocols.h"
#include "tcp/IdTCPConnection.h"

namespace lanvex {
namespace {

using testing::TSocketPairIOHandler;

constexpr double kSecond = 1.0 / SecsPerDay;

// The server as a response sees it: a component with a MIME table and a cookie name.
class TTestServer : public TComponent, public IIdHTTPServer {
 public:
  TTestServer() : TComponent(nullptr) {}
  TIdThreadSafeMimeTable* MIMETable() const override { return FMIMETable.get(); }
  const String& SessionIDCookieName() const override { return FCookieName; }

  std::unique_ptr<TIdThreadSafeMimeTable> FMIMETable = std::make_unique<TIdThreadSafeMimeTable>();
  String FCookieName = u"SID";
};

// A response over a socketpair, as the request loop creates it.
class ResponseTest : public ::testing::Test {
 protected:
  ResponseTest() {
    FConnection->SetIOHandler(&FIO);
    Recreate();
  }
  ~ResponseTest() override { FConnection->SetIOHandler(nullptr); }

  void Recreate() {
    FResponse.reset();
    FRequest = CreateHeaderInfo<TIdHTTPRequestInfo>(&FServer);
    FResponse = CreateHeaderInfo<TIdHTTPResponseInfo>(&FServer, FRequest.get(), FConnection.get());
    FResponse->SetCloseConnection(true);
  }

  // What the request loop does after the handler.
  void Finish() {
    if (!FResponse->HeaderHasBeenWritten()) FResponse->WriteHeader();
    if (!FResponse->ContentText().empty() || FResponse->ContentStream() != nullptr) {
      FResponse->WriteContent();
    }
  }

  // The expected bytes with "{date}" standing for the response's Date line value, which must
  // be an HTTP date of about now.
  std::string Expected(std::string AText) {
    const String date = FormatHttpDateLocal(FResponse->Date());
    EXPECT_NEAR(FResponse->Date(), Now(), 5 * kSecond);
    EXPECT_TRUE(std::regex_match(StringToUtf8(date),
                                 std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} )"
                                            R"(\d{2}:\d{2}:\d{2} GMT)")));
    const auto at = AText.find("{date}");
    if (at != std::string::npos) AText.replace(at, 6, StringToUtf8(date));
    return AText;
  }

  TTestServer FServer;
  TSocketPairIOHandler FIO;
  TComponentPtr<TIdTCPConnection> FConnection{CreateComponent<TIdTCPConnection>(nullptr)};
  std::unique_ptr<TIdHTTPRequestInfo> FRequest;
  std::unique_ptr<TIdHTTPResponseInfo> FResponse;
};

TEST_F(ResponseTest, PlainHandlerResponseIsByteExact) {
  FResponse->SetContentText(u"Success!");
  Finish();
  EXPECT_EQ(FIO.PeerReadAvailable(), Expected("HTTP/1.1 200 OK\r\n"
                                              "Connection: close\r\n"
                                              "Content-Type: text/html; charset=ISO-8859-1\r\n"
                                              "Content-Length: 8\r\n"
                                              "Date: {date}\r\n"
                                              "\r\n"
                                              "Success!"));
  EXPECT_TRUE(FResponse->ContentText().empty());
}

struct WireCase {
  const char* Label;
  std::function<void(TIdHTTPRequestInfo&, TIdHTTPResponseInfo&)> Handler;
  std::string Wire;
  bool CloseConnection = true;
};

void PrintTo(const WireCase& ACase, std::ostream* AOut) {
  *AOut << ACase.Label;
}

class ResponseWireTest : public ResponseTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(ResponseWireTest, WritesTheExpectedBytes) {
  const WireCase& c = GetParam();
  c.Handler(*FRequest, *FResponse);
  Finish();
  EXPECT_EQ(FIO.PeerReadAvailable(), Expected(c.Wire));
  EXPECT_EQ(FResponse->CloseConnection(), c.CloseConnection);
}

const std::string kAuthBody = "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>";

INSTANTIATE_TEST_SUITE_P(
    Handlers, ResponseWireTest,
    ::testing::Values(
        WireCase{"sets_nothing", [](auto&, auto&) {},
                 "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n"
                 "Date: {date}\r\n\r\n"},
        WireCase{"head_gets_length_only",
                 [](TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
                   rq.SetCommandType(hcHEAD);
                   rs.SetContentText(u"Success!");
                 },
                 "HTTP/1.1 200 OK\r\nConnection: close\r\n"
                 "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Length: 8\r\n"
                 "Date: {date}\r\n\r\n"},
        WireCase{"no_content_with_text",
                 [](auto&, TIdHTTPResponseInfo& rs) {
                   rs.SetResponseNo(204);
                   rs.SetContentText(u"abc");
                 },
                 "HTTP/1.1 204 No Content\r\nConnection: close\r\n"
                 "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Length: 3\r\n"
                 "Date: {date}\r\n\r\n"},
        WireCase{"not_modified_with_text",
                 [](auto&, TIdHTTPResponseInfo& rs) {
                   rs.SetResponseNo(304);
                   rs.SetContentText(u"abc");
                 },
                 "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n"
                 "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Length: 3\r\n"
                 "Date: {date}\r\n\r\n"},
        WireCase{"auth_realm", [](auto&, TIdHTTPResponseInfo& rs) { rs.SetAuthRealm(u"Lanvex"); },
                 "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n"
                 "Content-Type: text/html; charset=utf-8\r\nContent-Length: " +
                     std::to_string(kAuthBody.size()) +
                     "\r\nDate: {date}\r\nWWW-Authenticate: Basic realm=\"Lanvex\"\r\n\r\n" +
                     kAuthBody},
        WireCase{"challenge_list_replaces_realm",
                 [](auto&, TIdHTTPResponseInfo& rs) {
                   rs.SetResponseNo(401);
                   rs.SetAuthRealm(u"ignored");
                   rs.SetContentText(u"no");
                   rs.WWWAuthenticate()->Add(u"Basic realm=\"a\"");
                   rs.WWWAuthenticate()->Add(u"Bearer");
                 },
                 "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n"
                 "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Length: 2\r\n"
                 "Date: {date}\r\nWWW-Authenticate: Basic realm=\"a\"\r\n"
                 "WWW-Authenticate: Bearer\r\n\r\nno"},
        WireCase{"redirect",
                 [](auto&, TIdHTTPResponseInfo& rs) { rs.Redirect(u"http://127.0.0.1/x"); },
                 "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nContent-Length: 0\r\n"
                 "Date: {date}\r\nLocation: http://127.0.0.1/x\r\n\r\n"},
        WireCase{"not_found_closes",
                 [](auto&, TIdHTTPResponseInfo& rs) {
                   rs.SetCloseConnection(false);
                   rs.SetResponseNo(404);
                 },
                 "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n"
                 "Date: {date}\r\n\r\n"},
        WireCase{"keep_alive", [](auto&, TIdHTTPResponseInfo& rs) { rs.SetCloseConnection(false); },
                 "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n"
                 "Date: {date}\r\n\r\n",
                 false},
        WireCase{"utf8_length_counts_bytes",
                 [](auto&, TIdHTTPResponseInfo& rs) {
                   rs.SetContentType(u"text/html; charset=utf-8");
                   rs.SetContentText(u"\u041F\u0440\u0438\u0432\u0435\u0442");
                 },
                 "HTTP/1.1 200 OK\r\nConnection: close\r\n"
                 "Content-Type: text/html; charset=utf-8\r\nContent-Length: 12\r\n"
                 "Date: {date}\r\n\r\n\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        WireCase{"custom_headers_after_transfer_encoding",
                 [](auto&, TIdHTTPResponseInfo& rs) {
                   rs.SetTransferEncoding(u"chunked");
                   rs.CustomHeaders()->Add(u"X-B: 2");
                   rs.CustomHeaders()->Add(u"X-A: 1");
                   rs.SetServerSoftware(u"Lanvex");
                   rs.RawHeaders()->Add(u"X-Lost: by BuildHeaders");
                 },
                 "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: {date}\r\n"
                 "Transfer-Encoding: chunked\r\nX-B: 2\r\nX-A: 1\r\nServer: Lanvex\r\n\r\n"},
        WireCase{"set_cookie_lines",
                 [](auto&, TIdHTTPResponseInfo& rs) {
                   TIdCookie* a = rs.Cookies()->Add();
                   a->SetCookieName(u"a");
                   a->SetValue(u"1");
                   a->SetPath(u"/");
                   TIdCookie* b = rs.Cookies()->Add();
                   b->SetCookieName(u"b");
                   b->SetValue(u"2");
                 },
                 "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n"
                 "Date: {date}\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: b=2\r\n\r\n"},
        WireCase{"content_stream",
                 [](auto&, TIdHTTPResponseInfo& rs) {
                   auto* stream = new TStringStream("stream!");
                   stream->SetPosition(3);
                   rs.SetContentStream(stream);
                 },
                 "HTTP/1.1 200 OK\r\nConnection: close\r\n"
                 "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Length: 7\r\n"
                 "Date: {date}\r\n\r\nstream!"}));

TEST_F(ResponseTest, WriteContentAloneAnnouncesTheStandardBody) {
  FResponse->SetCloseConnection(false);
  FResponse->WriteContent();
  Finish();
  const std::string body = "<HTML><BODY><B>200 OK</B></BODY></HTML>\r\n";
  EXPECT_EQ(FIO.PeerReadAvailable(),
            Expected("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n"
                     "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nDate: {date}\r\n\r\n" + body));
}

// A body sent on its own after the header would wait for the peer's delayed ACK under Nagle's
// algorithm; a large one still leaves in pieces of the send buffer size.
TEST_F(ResponseTest, HeaderAndBodyLeaveInOneSendAndLargeBodiesInPieces) {
  FResponse->SetCloseConnection(false);
  FResponse->SetContentText(u"Success!");
  FResponse->WriteContent();
  EXPECT_EQ(FIO.SendSizes().size(), 1u);
  const std::string wire = FIO.PeerReadAvailable();
  EXPECT_TRUE(wire.starts_with("HTTP/1.1 200 OK\r\n")) << wire;
  EXPECT_TRUE(wire.ends_with("\r\n\r\nSuccess!")) << wire;
  EXPECT_EQ(static_cast<std::size_t>(FIO.SendSizes()[0]), wire.size());

  Recreate();
  FIO.SetSendBufferSize(1024);
  const std::string body(5000, 'x');
  FResponse->SetContentStream(new TStringStream(body));
  const std::size_t before = FIO.SendSizes().size();
  FResponse->WriteContent();
  const std::string large = FIO.PeerReadAvailable();
  EXPECT_TRUE(large.ends_with("\r\n\r\n" + body));
  std::size_t sent = 0;
  for (std::size_t i = before; i < FIO.SendSizes().size(); ++i) {
    EXPECT_LE(FIO.SendSizes()[i], 1024);
    sent += static_cast<std::size_t>(FIO.SendSizes()[i]);
  }
  EXPECT_EQ(sent, large.size());
  EXPECT_FALSE(FIO.WriteBufferingActive());
}

TEST_F(ResponseTest, SecondWriteHeaderRaisesAndSendsNothing) {
  FResponse->WriteHeader();
  const std::string first = FIO.PeerReadAvailable();
  EXPECT_FALSE(first.empty());
  try {
    FResponse->WriteHeader();
    FAIL() << "no failure";
  } catch (const EIdHTTPHeaderAlreadyWritten& e) {
    EXPECT_EQ(e.Message(), u"Header has already been written.");
  }
  EXPECT_EQ(FIO.PeerReadAvailable(), "");
}

TEST_F(ResponseTest, FailedHeaderWriteDiscardsTheBufferedBlock) {
  FIO.PeerClose();
  EXPECT_THROW(FResponse->WriteHeader(), EIdSocketError);
  EXPECT_TRUE(FResponse->HeaderHasBeenWritten());
  EXPECT_FALSE(FIO.WriteBufferingActive());
}

TEST_F(ResponseTest, StatusTextsComeFromTheTable) {
  const std::pair<int, String> cases[] = {{200, u"OK"},
                                          {414, u"Request-URI Too Long. 256 Chars max"},
                                          {299, u"Unknown Response Code"},
                                          {402, u"Unknown Response Code"},
                                          {416, u"Unknown Response Code"}};
  for (const auto& [code, text] : cases) {
    FResponse->SetResponseNo(code);
    EXPECT_EQ(FResponse->ResponseText(), text) << code;
  }
}

// A file in the temporary directory with a whole-second modification time.
class TempFile {
 public:
  TempFile(const std::string& AName, const std::string& AContent)
      : FPath("/tmp/httprec_" + std::to_string(::getpid()) + "_" + AName) {
    std::ofstream(FPath, std::ios::binary) << AContent;
    const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimensat(AT_FDCWD, FPath.c_str(), times, 0);
  }
  ~TempFile() { std::remove(FPath.c_str()); }
  String Path() const { return Utf8ToString(FPath); }

 private:
  std::string FPath;
};

TEST_F(ResponseTest, SmartServeFileAnswers304NearTheFileTimeAndServesOtherwise) {
  const TempFile file("report.txt", "file body");
  const TDateTime fileTime = FileAge(file.Path());
  ASSERT_NE(fileTime, 0);

  FRequest->RawHeaders()->SetValue(u"If-Modified-Since", FormatHttpDateLocal(fileTime + kSecond));
  EXPECT_EQ(FResponse->SmartServeFile(nullptr, FRequest.get(), file.Path()), 0);
  EXPECT_EQ(FResponse->ResponseNo(), 304);
  EXPECT_EQ(FIO.PeerReadAvailable(), "");
  Finish();
  EXPECT_EQ(FIO.PeerReadAvailable(), Expected("HTTP/1.1 304 Not Modified\r\nConnection: close\r\n"
                                              "Content-Length: 0\r\nDate: {date}\r\n\r\n"));

  Recreate();
  FRequest->RawHeaders()->SetValue(u"If-Modified-Since",
                                   FormatHttpDateLocal(fileTime - 3 * kSecond));
  EXPECT_EQ(FResponse->SmartServeFile(nullptr, FRequest.get(), file.Path()), 9);
  EXPECT_EQ(FIO.PeerReadAvailable(),
            Expected("HTTP/1.1 200 OK\r\nConnection: close\r\n"
                     "Content-Disposition: attachment; filename=\"" +
                     StringToUtf8(ExtractFileName(file.Path())) +
                     "\";\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n"
                     "Content-Length: 9\r\nDate: {date}\r\n"
                     "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n\r\nfile body"));

  Recreate();
  EXPECT_EQ(FResponse->SmartServeFile(nullptr, FRequest.get(), file.Path() + u".missing"), 0);
  EXPECT_EQ(FResponse->ResponseNo(), 404);
  EXPECT_TRUE(FResponse->CloseConnection());
}

TEST_F(ResponseTest, CloseSessionExpiresTheCookieAndEndsTheSession) {
  TComponentPtr<TIdHTTPDefaultSessionList> list(
      CreateComponent<TIdHTTPDefaultSessionList>(nullptr));
  int ends = 0;
  list->SetOnSessionEnd([&ends](TIdHTTPSession*) { ++ends; });
  const TIdHTTPSessionPtr session = list->CreateSession(u"127.0.0.1", u"abc");
  FRequest->SetSession(session);
  FResponse->SetSession(session);
  TIdCookie* old = FResponse->Cookies()->Add();
  old->SetCookieName(u"SID");
  old->SetValue(u"abc");
  TIdCookie* other = FResponse->Cookies()->Add();
  other->SetCookieName(u"keep");

  FResponse->CloseSession();
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(FRequest->Session());
  EXPECT_FALSE(FResponse->Session());
  EXPECT_EQ(session->Owner(), nullptr);
  EXPECT_EQ(list->SessionList().Count(), 0);
  ASSERT_EQ(FResponse->Cookies()->Count(), 2);
  const TIdCookie* expired = FResponse->Cookies()->GetCookie(1);
  EXPECT_EQ(expired->CookieName(), u"SID");
  EXPECT_EQ(expired->Value(), u"");
  EXPECT_NEAR(expired->Expires(), Now() - 7, 5 * kSecond);

  // A second close finds no session and ends nothing more.
  FResponse->SetDate(EncodeDate(2024, 1, 10));
  FResponse->CloseSession();
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(FResponse->Cookies()->GetCookie(1)->Expires(), EncodeDate(2024, 1, 3));
}

// A client I/O handler on a real loopback connection; the test reads the accepted end.
class LoopbackPeer {
 public:
  LoopbackPeer() {
    FListener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(FListener, 1) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw EIdException(u"listen failed");
    }
    FClient.reset(CreateComponent<TIdIOHandlerStack>(nullptr));
    FClient->SetHost(u"127.0.0.1");
    FClient->SetPort(ntohs(addr.sin_port));
    FClient->Open();
    FAccepted = ::accept(FListener, nullptr, nullptr);
  }
  ~LoopbackPeer() {
    FClient.reset();
    if (FAccepted >= 0) ::close(FAccepted);
    ::close(FListener);
  }
  TIdIOHandlerStack* Client() const { return FClient.get(); }

  // Everything until the other end closes, or until the deadline.
  std::string ReadUntilClosed(std::chrono::milliseconds ADeadline) {
    std::string result;
    const auto end = std::chrono::steady_clock::now() + ADeadline;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{FAccepted, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(FAccepted, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      result.append(buffer, static_cast<std::size_t>(n));
    }
    return result;
  }

 private:
  int FListener = -1;
  int FAccepted = -1;
  TComponentPtr<TIdIOHandlerStack> FClient;
};

TEST(ResponseLoopbackTest, ServeFileSendsTheWholeFileOverASocket) {
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
  const TempFile file("big.bin", content);

  LoopbackPeer peer;
  TTestServer server;
  TComponentPtr<TIdTCPConnection> connection(CreateComponent<TIdTCPConnection>(nullptr));
  connection->SetIOHandler(peer.Client());
  auto request = CreateHeaderInfo<TIdHTTPRequestInfo>(&server);
  auto response = CreateHeaderInfo<TIdHTTPResponseInfo>(&server, request.get(), connection.get());
  response->SetCloseConnection(true);

  std::string received;
  std::thread reader([&] { received = peer.ReadUntilClosed(std::chrono::seconds(20)); });
  std::int64_t sent = 0;
  try {
    sent = response->ServeFile(nullptr, file.Path());
  } catch (...) {
    connection->Disconnect(false);
    reader.join();
    throw;
  }
  connection->Disconnect(false);
  reader.join();
  connection->SetIOHandler(nullptr);

  EXPECT_EQ(sent, static_cast<std::int64_t>(content.size()));
  const auto headerEnd = received.find("\r\n\r\n");
  ASSERT_NE(headerEnd, std::string::npos);
  const std::string header = received.substr(0, headerEnd);
  EXPECT_NE(header.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  EXPECT_NE(header.find("Content-Length: " + std::to_string(content.size())), std::string::npos);
  EXPECT_TRUE(received.compare(headerEnd + 4, std::string::npos, content) == 0)
      << "body of " << received.size() - headerEnd - 4 << " bytes";
}

}  // namespace
}  // namespace lanvex
