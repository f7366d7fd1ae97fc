/*
 * Tests TIdHTTPServer over loopback with a raw test client that sends bytes and reads back
 * responses: defaults, request-line and body parsing, refused requests, authentication,
 * keep-alive, chunked bodies, sessions, size and time limits, the guard against line breaks in
 * header values, and how handler failures are answered. The HTTPServerTest fixture installs
 * command handlers that first snapshot each request into a TSeen under FLock and then answer
 * through FAnswer, or with "Success!" for GET when FAnswer is empty. Handler failures and
 * connection exceptions are collected in FCommandErrors and FExceptions. Tests call Start to bind
 * an OS-chosen loopback port and activate the server, then use Exchange, which opens a new
 * connection for each request, or a client of their own when they need to send several requests on
 * one connection.
 */
#include "http/IdCustomHTTPServer.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "tests/http/HttpTestClient.h"
#include "tests/support/TestScheduler.h"

namespace lanvex {
namespace {

using testing::THttpResponse;
using testing::THttpTestClient;
using testing::WaitUntil;

// What a command handler saw of its request; the records themselves die with the request.
struct TSeen {
  bool Other = false;
  String Command;
  THTTPCommandType Type = hcUnknown;
  String RawHTTPCommand;
  String URI;
  String Document;
  String Version;
  std::int32_t Major = 0;
  std::int32_t Minor = 0;
  String QueryParams;
  String FormParams;
  String UnparsedParams;
  std::vector<String> Params;
  bool HasPostStream = false;
  std::string Body;
  // Where the server left the post stream when the handler ran; -1 means there was no stream.
  std::int64_t BodyPosition = -1;
  bool AuthExists = false;
  String AuthUsername;
  String AuthPassword;
  TIdHTTPSessionPtr Session;
  // Lets tests check that handlers run on a server worker thread rather than on the test thread.
  pthread_t Thread{};
};

class HTTPServerTest : public ::testing::Test {
 protected:
  using TAnswer = std::function<void(TIdHTTPRequestInfo*, TIdHTTPResponseInfo*)>;

  void SetUp() override {
    FServer.reset(CreateComponent<TIdHTTPServer>(nullptr));
    testing::UseTestScheduler(*FServer);
    FServer->SetOnCommandGet(
        [this](TIdContext*, TIdHTTPRequestInfo* ARequest, TIdHTTPResponseInfo* AResponse) {
          // Recording comes before answering, so a handler that throws still leaves its request in
          // FSeen.
          Record(false, ARequest);
          if (FAnswer) {
            FAnswer(ARequest, AResponse);
          } else {
            // The default answer is eight bytes, which is why other tests expect a Content-Length
            // of 8.
            AResponse->SetContentText(u"Success!");
          }
        });
    FServer->SetOnCommandOther(
        [this](TIdContext*, TIdHTTPRequestInfo* ARequest, TIdHTTPResponseInfo* AResponse) {
          Record(true, ARequest);
          // OnCommandOther has no default answer, so with no FAnswer the reply carries an empty
          // body.
          if (FAnswer) FAnswer(ARequest, AResponse);
        });
    FServer->SetOnCommandError([this](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*,
                                      const Exception& AException) {
      // These handlers run on worker threads while the test thread reads the same vectors, so
      // every access takes FLock.
      std::lock_guard<std::mutex> LGuard(FLock);
      FCommandErrors.push_back(AException.Message());
    });
    FServer->SetOnException([this](TIdContext*, const Exception& AException) {
      std::lock_guard<std::mutex> LGuard(FLock);
      FExceptions.push_back(AException.Message());
    });
  }
  // Freeing the server here stops its workers while FLock and the vectors still exist; FServer is
  // declared first and would otherwise be destroyed after them.
  void TearDown() override { FServer.reset(); }

  std::uint16_t Start() {
    TIdSocketHandle* LBinding = FServer->Bindings()->Add();
    LBinding->SetIP(u"127.0.0.1");
    // Port 0 lets the OS choose a free port; Port() is read after activation, when the bound port
    // is known.
    LBinding->SetPort(0);
    FServer->SetActive(true);
    return LBinding->Port();
  }

  void Record(bool AOther, TIdHTTPRequestInfo* ARequest) {
    TSeen LSeen;
    LSeen.Other = AOther;
    LSeen.Command = ARequest->Command();
    LSeen.Type = ARequest->CommandType();
    LSeen.RawHTTPCommand = ARequest->RawHTTPCommand();
    LSeen.URI = ARequest->URI();
    LSeen.Document = ARequest->Document();
    LSeen.Version = ARequest->Version();
    LSeen.Major = ARequest->VersionMajor();
    LSeen.Minor = ARequest->VersionMinor();
    LSeen.QueryParams = ARequest->QueryParams();
    LSeen.FormParams = ARequest->FormParams();
    LSeen.UnparsedParams = ARequest->UnparsedParams();
    // Params are copied into a vector because the request's list dies with the request.
    for (int i = 0; i < ARequest->Params()->Count(); ++i) {
      LSeen.Params.push_back(ARequest->Params()->Strings(i));
    }
    if (TStream* LStream = ARequest->PostStream()) {
      LSeen.HasPostStream = true;
      // The body is read from the start and the stream is then put back at the position the server
      // left, so recording does not move the stream for the handler; the tests expect position 0.
      LSeen.BodyPosition = LStream->Position();
      std::string LBody(static_cast<std::size_t>(LStream->Size()), '\0');
      LStream->Read(LBody.data(), LStream->Size());
      LStream->SetPosition(LSeen.BodyPosition);
      LSeen.Body = LBody;
    }
    LSeen.AuthExists = ARequest->AuthExists();
    LSeen.AuthUsername = ARequest->AuthUsername();
    LSeen.AuthPassword = ARequest->AuthPassword();
    LSeen.Session = ARequest->Session();
    LSeen.Thread = pthread_self();
    std::lock_guard<std::mutex> LGuard(FLock);
    FSeen.push_back(LSeen);
  }

  std::vector<TSeen> Seen() {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FSeen;
  }
  std::vector<String> Exceptions() {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FExceptions;
  }

  // One request on a new connection; the response, and whether the server then closed.
  THttpResponse Exchange(std::uint16_t APort, const std::string& ARequest, bool* VClosed = nullptr,
                         bool AHead = false) {
    THttpTestClient LClient(APort);
    LClient.Send(ARequest);
    THttpResponse LResponse = LClient.ReadResponse(AHead);
    // WaitClosed reports whether the server closed the connection after its one response.
    if (VClosed != nullptr) *VClosed = LClient.WaitClosed();
    return LResponse;
  }

  TComponentPtr<TIdHTTPServer> FServer;
  TAnswer FAnswer;
  std::mutex FLock;
  std::vector<TSeen> FSeen;
  std::vector<String> FCommandErrors;
  std::vector<String> FExceptions;
};

// Checks the server's property values right after construction, before any of them is set.
TEST(HTTPServerDefaultsTest, PropertiesStartAtTheirDocumentedValues) {
  TComponentPtr<TIdHTTPServer> LServer(CreateComponent<TIdHTTPServer>(nullptr));
  EXPECT_EQ(LServer->DefaultPort(), 80);
  EXPECT_FALSE(LServer->AutoStartSession());
  EXPECT_FALSE(LServer->KeepAlive());
  EXPECT_EQ(LServer->MaximumHeaderLineCount(), 1024);
  EXPECT_EQ(LServer->MaximumHeaderSize(), 64 * 1024);
  EXPECT_EQ(LServer->MaximumContentLength(), 0);
  EXPECT_EQ(LServer->HeaderTimeout(), 0);
  EXPECT_TRUE(LServer->ParseParams());
  EXPECT_TRUE(LServer->ServerSoftware().empty());
  EXPECT_FALSE(LServer->SessionState());
  EXPECT_EQ(LServer->SessionTimeOut(), 0);
  EXPECT_EQ(LServer->SessionIDCookieName(), u"IDHTTPSESSIONID");
  EXPECT_NE(LServer->MIMETable(), nullptr);
  EXPECT_EQ(LServer->SessionList(), nullptr);

  // A cookie name made only of spaces is refused, but a name with spaces around it is stored
  // unchanged.
  EXPECT_THROW(LServer->SetSessionIDCookieName(u"  "), EIdException);
  LServer->SetSessionIDCookieName(u" SID ");
  EXPECT_EQ(LServer->SessionIDCookieName(), u" SID ");
}

// Method names match without regard to case; "options" gives hcOPTION, while "OPTION", "PATCH" and
// an empty name give hcUnknown.
TEST(HTTPServerDefaultsTest, CommandTypeOfIgnoresCaseAndKnowsEveryMethod) {
  const struct {
    const char16_t* Name;
    THTTPCommandType Type;
  } LKCases[] = {{u"HEAD", hcHEAD},       {u"get", hcGET},       {u"Post", hcPOST},
                 {u"DELETE", hcDELETE},   {u"put", hcPUT},       {u"TRACE", hcTRACE},
                 {u"options", hcOPTION},  {u"PATCH", hcUnknown}, {u"", hcUnknown},
                 {u"UNKNOWN", hcUnknown}, {u"OPTION", hcUnknown}};
  for (const auto& LCase : LKCases) {
    EXPECT_EQ(CommandTypeOf(LCase.Name), LCase.Type) << StringToUtf8(LCase.Name);
  }
}

// While the server is active, none of the session state, the cookie name or the session list can
// be changed.
TEST_F(HTTPServerTest, SessionSettersRefuseChangesWhileActive) {
  Start();
  EXPECT_THROW(FServer->SetSessionState(true), EIdHTTPCannotSwitchSessionStateWhenActive);
  EXPECT_THROW(FServer->SetSessionIDCookieName(u"X"),
               EIdHTTPCannotSwitchSessionIDCookieNameWhenActive);
  TComponentPtr<TIdHTTPDefaultSessionList> LList(
      CreateComponent<TIdHTTPDefaultSessionList>(nullptr));
  try {
    FServer->SetSessionList(LList.get());
    FAIL() << "no failure";
  } catch (const EIdException& E) {
    EXPECT_EQ(E.Message(), u"Cannot change session list when the server is active.");
  }
  FServer->SetActive(false);
  FServer->SetSessionList(LList.get());
  // Freeing the list the server refers to clears the server's reference, so SessionList() then
  // returns null.
  LList.reset();
  EXPECT_EQ(FServer->SessionList(), nullptr);
}

TEST_F(HTTPServerTest, DefaultGetAnswersWithTheMessageAndCloses) {
  const std::uint16_t LPort = Start();
  bool LClosed = false;
  const THttpResponse LResponse = Exchange(LPort, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", &LClosed);
  ASSERT_TRUE(LResponse.Complete);
  // The Date line is replaced by "Date: *" so that the exact comparison below does not depend on
  // the clock.
  const std::regex LDate(R"(Date: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");
  EXPECT_EQ(std::regex_replace(LResponse.HeaderBlock, LDate, "Date: *") + LResponse.Body,
            "HTTP/1.1 200 OK\r\nConnection: close\r\n"
            "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Length: 8\r\n"
            "Date: *\r\n\r\nSuccess!");
  EXPECT_TRUE(LClosed);
  const std::vector<TSeen> LSeen = Seen();
  ASSERT_EQ(LSeen.size(), 1u);
  EXPECT_EQ(LSeen[0].Command, u"GET");
  EXPECT_EQ(LSeen[0].Type, hcGET);
  EXPECT_EQ(LSeen[0].URI, u"/");
  EXPECT_EQ(LSeen[0].Document, u"/");
  EXPECT_EQ(LSeen[0].Major, 1);
  EXPECT_EQ(LSeen[0].Minor, 1);
  // The handler ran on a worker thread, not on the test thread.
  EXPECT_FALSE(pthread_equal(LSeen[0].Thread, pthread_self()));
}

// Requests that reach a command handler: what the handler saw and what the client got.
TEST_F(HTTPServerTest, RequestLinesAndMethodsFillTheRequestRecord) {
  FAnswer = [](TIdHTTPRequestInfo* ARequest, TIdHTTPResponseInfo* AResponse) {
    if (ARequest->CommandType() == hcGET || ARequest->CommandType() == hcHEAD ||
        ARequest->CommandType() == hcPOST) {
      AResponse->SetContentText(u"Success!");
    }
  };
  const std::uint16_t LPort = Start();
  const struct {
    const char* Name;
    std::string Request;
    bool Head;
    std::string Body;  // expected response body
    std::function<void(const TSeen&)> Check;
  } LKCases[] = {
      {"query and escapes", "GET /a%20b/c.txt?x=1&y=2 HTTP/1.1\r\nHost: h\r\n\r\n", false,
       "Success!",
       [](const TSeen& S) {
         EXPECT_EQ(S.URI, u"/a%20b/c.txt");
         // URI keeps the percent escapes while Document is decoded; the query is split at & into
         // Params.
         EXPECT_EQ(S.Document, u"/a b/c.txt");
         EXPECT_EQ(S.QueryParams, u"x=1&y=2");
         EXPECT_EQ(S.Params, (std::vector<String>{u"x=1", u"y=2"}));
       }},
      {"HEAD", "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n", true, "",
       [](const TSeen& S) {
         // HEAD goes to OnCommandGet; the response announces Content-Length 8 but carries no body.
         EXPECT_EQ(S.Type, hcHEAD);
         EXPECT_FALSE(S.Other);
       }},
      {"DELETE", "DELETE /d HTTP/1.1\r\nHost: h\r\n\r\n", false, "",
       [](const TSeen& S) {
         // DELETE, PUT and OPTIONS go to OnCommandOther, whose answer leaves the body empty.
         EXPECT_EQ(S.Type, hcDELETE);
         EXPECT_TRUE(S.Other);
       }},
      {"PUT with a body", "PUT /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", false, "",
       [](const TSeen& S) {
         EXPECT_EQ(S.Type, hcPUT);
         EXPECT_TRUE(S.Other);
         EXPECT_EQ(S.Body, "hello");
         // The PUT body reaches the handler as a post stream positioned at its start.
         EXPECT_EQ(S.BodyPosition, 0);
       }},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", false, "",
       [](const TSeen& S) {
         EXPECT_EQ(S.Type, hcOPTION);
         EXPECT_TRUE(S.Other);
         EXPECT_EQ(S.Document, u"*");
       }},
      {"lower-case method, space in target", "get /a b HTTP/1.1\r\nHost: h\r\n\r\n", false,
       "Success!",
       [](const TSeen& S) {
         // The method is upper-cased, and a space in the target stays in both URI and Document.
         EXPECT_EQ(S.Command, u"GET");
         EXPECT_EQ(S.URI, u"/a b");
         EXPECT_EQ(S.Document, u"/a b");
         EXPECT_EQ(S.Version, u"HTTP/1.1");
       }},
      {"no version", "GET /\r\n\r\n", false, "Success!",
       [](const TSeen& S) {
         // With only two tokens the second is taken as the version, the version numbers stay at -1
         // and no URI is set.
         EXPECT_EQ(S.Version, u"/");
         EXPECT_EQ(S.Major, -1);
         EXPECT_EQ(S.Minor, -1);
         EXPECT_TRUE(S.URI.empty());
         EXPECT_TRUE(S.Document.empty());
       }},
      {"method override", "POST /o HTTP/1.1\r\nHost: h\r\nX-HTTP-Method-Override: delete\r\n\r\n",
       false, "",
       [](const TSeen& S) {
         // The override header replaces Command and Type, while RawHTTPCommand keeps the request
         // line as received.
         EXPECT_EQ(S.Command, u"DELETE");
         EXPECT_EQ(S.Type, hcDELETE);
         EXPECT_TRUE(S.Other);
         EXPECT_EQ(S.RawHTTPCommand, u"POST /o HTTP/1.1");
       }},
      {"form with charset",
       "POST /f HTTP/1.1\r\nHost: h\r\n"
       "Content-Type: application/x-www-form-urlencoded; charset=utf-8\r\n"
       "Content-Length: 14\r\n\r\na=%C3%A9&b=1+2",
       false, "Success!",
       [](const TSeen& S) {
         // A URL-encoded form is parsed into Params, with the escapes decoded as UTF-8 and + read
         // as a space, and no post stream is kept.
         EXPECT_EQ(S.FormParams, u"a=%C3%A9&b=1+2");
         EXPECT_EQ(S.Params, (std::vector<String>{u"a=\u00e9", u"b=1 2"}));
         EXPECT_FALSE(S.HasPostStream);
       }},
      {"chunked with extensions and trailers",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
       false, "Success!",
       [](const TSeen& S) {
         // Chunk extensions and trailers are dropped; only the data of the two chunks, 5 and 6
         // bytes, makes up the body.
         EXPECT_EQ(S.Body, "hello world");
         EXPECT_EQ(S.BodyPosition, 0);
       }},
      {"Basic with two colons",
       // "user:pa:ss"
       "GET /b HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dXNlcjpwYTpzcw==\r\n\r\n", false,
       "Success!",
       [](const TSeen& S) {
         EXPECT_TRUE(S.AuthExists);
         EXPECT_EQ(S.AuthUsername, u"user");
         EXPECT_EQ(S.AuthPassword, u"pa:ss");
       }},
  };
  for (const auto& LCase : LKCases) {
    SCOPED_TRACE(LCase.Name);
    {
      std::lock_guard<std::mutex> LGuard(FLock);
      // FSeen is emptied before each case so that the record at index 0 belongs to that case.
      FSeen.clear();
    }
    bool LClosed = false;
    const THttpResponse LResponse = Exchange(LPort, LCase.Request, &LClosed, LCase.Head);
    EXPECT_EQ(LResponse.Status, 200);
    EXPECT_TRUE(LResponse.Complete) << LResponse.HeaderBlock;
    EXPECT_EQ(LResponse.Body, LCase.Body);
    if (LCase.Head) {
      EXPECT_EQ(LResponse.Header("Content-Length"), "8");
    }
    // Keep-alive is off by default, so every case must end with the server closing the connection.
    EXPECT_TRUE(LClosed) << "extra bytes or no close";
    const std::vector<TSeen> LSeen = Seen();
    ASSERT_EQ(LSeen.size(), 1u);
    LCase.Check(LSeen[0]);
  }
  EXPECT_TRUE(Exceptions().empty());
}

// Requests refused before any command handler: the reply, no body, and the connection closes.
TEST_F(HTTPServerTest, RefusedRequestsGetTheirStatusAndClose) {
  // The headers-available event can refuse a request by its URI before any body is read.
  FServer->SetOnHeadersAvailable(
      [](TIdContext*, const String& AUri, TIdHeaderList*, bool& VContinue) {
        EXPECT_TRUE(VContinue);
        if (AUri == u"/blocked") VContinue = false;
      });
  FServer->SetOnHeadersBlocked(
      [](TIdContext*, TIdHeaderList*, std::int32_t& VNo, String& VText, String& VContent) {
        // The blocked handler starts from status 403 with empty text and content, and leaves them
        // unchanged.
        EXPECT_EQ(VNo, 403);
        EXPECT_TRUE(VText.empty());
        EXPECT_TRUE(VContent.empty());
      });
  const std::uint16_t LPort = Start();
  const struct {
    const char* Name;
    std::string Request;
    int Status;
    std::string Body;
  } LKCases[] = {
      {"blocked headers", "GET /blocked HTTP/1.1\r\nHost: h\r\n\r\n", 403, ""},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400, ""},
      {"other expectation",
       "POST / HTTP/1.1\r\nHost: h\r\nExpect: fly\r\nContent-Length: 1\r\n\r\n", 417, ""},
      {"body without length", "POST / HTTP/1.1\r\nHost: h\r\n\r\nabc", 411, ""},
      {"unknown transfer coding",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nxyz", 400, ""},
      {"chunk size not hexadecimal",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       400, ""},
      {"chunk size overflows 64 bits",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "10000000000000005\r\nhello\r\n0\r\n\r\n",
       400, ""},
      {"negative chunk size",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n",
       400, ""},
      {"Bearer without a handler", "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer abc\r\n\r\n",
       401, "Unsupported authorization scheme."},
  };
  for (const auto& LCase : LKCases) {
    SCOPED_TRACE(LCase.Name);
    std::string LRequest = LCase.Request;
    bool LClosed = false;
    const THttpResponse LResponse = Exchange(LPort, LRequest, &LClosed);
    EXPECT_EQ(LResponse.Status, LCase.Status);
    EXPECT_TRUE(LResponse.Complete);
    EXPECT_EQ(LResponse.Body, LCase.Body);
    // Even an empty body is framed: the Content-Length header must read 0 in that case.
    EXPECT_EQ(LResponse.Header("Content-Length"), std::to_string(LCase.Body.size()));
    EXPECT_TRUE(LClosed);
    if (LCase.Status == 401) {
      EXPECT_EQ(LResponse.Header("WWW-Authenticate"), "Basic");
    }
  }
  // None of these requests may reach a command handler.
  EXPECT_TRUE(Seen().empty()) << "a command handler ran";
}

// The parse handler receives the scheme and all data after it, spaces included, and sets VHandled
// to accept it.
TEST_F(HTTPServerTest, ParseAuthenticationEventAcceptsOtherSchemes) {
  FServer->SetOnParseAuthentication([](TIdContext*, const String& AType, const String& AData,
                                       String& VUser, String& VPassword, bool& VHandled) {
    EXPECT_FALSE(VHandled);
    if (AType == u"Bearer") {
      VUser = AData;
      VPassword = u"token";
      VHandled = true;
    }
  });
  const std::uint16_t LPort = Start();
  const THttpResponse LResponse =
      Exchange(LPort, "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer abc def\r\n\r\n");
  EXPECT_EQ(LResponse.Status, 200);
  const std::vector<TSeen> LSeen = Seen();
  ASSERT_EQ(LSeen.size(), 1u);
  EXPECT_TRUE(LSeen[0].AuthExists);
  EXPECT_EQ(LSeen[0].AuthUsername, u"abc def");
  EXPECT_EQ(LSeen[0].AuthPassword, u"token");
}

// Every credential byte reaches the handler as one character, so passwords that differ only
// above 127 stay apart and a handler can re-decode them as UTF-8.
TEST_F(HTTPServerTest, BasicCredentialsKeepEveryByteAboveAscii) {
  const std::uint16_t LPort = Start();
  const struct {
    const char* Name;
    const char* Base64;
    String Username;
    String Password;
    String Utf8Password;  // the bytes re-decoded as UTF-8; empty: not UTF-8
  } LKCases[] = {
      {"UTF-8 \u00e4", "asO2cmc6cMOk", u"j\u00c3\u00b6rg", u"p\u00c3\u00a4", u"p\u00e4"},
      {"UTF-8 \u00f6", "asO2cmc6cMO2", u"j\u00c3\u00b6rg", u"p\u00c3\u00b6", u"p\u00f6"},
      {"UTF-8 \u20ac", "asO2cmc6cOKCrA==", u"j\u00c3\u00b6rg", u"p\u00e2\u0082\u00ac", u"p\u20ac"},
      {"Latin-1", "avZyZzpw5A==", u"j\u00f6rg", u"p\u00e4", u""},
      {"bytes 0xFF 0x80", "dTpw/4A=", u"u", u"p\u00ff\u0080", u""},
  };
  for (const auto& LCase : LKCases) {
    SCOPED_TRACE(LCase.Name);
    {
      std::lock_guard<std::mutex> LGuard(FLock);
      FSeen.clear();
    }
    const THttpResponse LResponse =
        Exchange(LPort, std::string("GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic ") +
                            LCase.Base64 + "\r\n\r\n");
    EXPECT_EQ(LResponse.Status, 200);
    const std::vector<TSeen> LSeen = Seen();
    ASSERT_EQ(LSeen.size(), 1u);
    EXPECT_TRUE(LSeen[0].AuthExists);
    EXPECT_EQ(LSeen[0].AuthUsername, LCase.Username);
    EXPECT_EQ(LSeen[0].AuthPassword, LCase.Password);
    if (!LCase.Utf8Password.empty()) {
      // Each character of the password is turned back into one byte by the 8-bit encoding, and
      // those bytes are then decoded as UTF-8 to compare with the expected text.
      const TIdBytes LBytes = TextToBytes(LSeen[0].AuthPassword, TextEncodingOfKind(ek8Bit));
      EXPECT_EQ(BytesToText(LBytes, TextEncodingOfKind(ekUTF8)), LCase.Utf8Password);
    }
  }
}

// The request loop and the end of the run both disconnect a cut connection; its events fire
// once, on its worker.
TEST_F(HTTPServerTest, StopFiresAnIdleConnectionsDisconnectEventsOnce) {
  // Events are recorded with the thread they fire on, so the test can check both their order and
  // that they all run on one thread.
  std::mutex LLock;
  std::vector<String> LEvents;
  std::vector<pthread_t> LThreads;
  const auto LRecord = [&](const String& AWhat) {
    std::lock_guard<std::mutex> LGuard(LLock);
    LEvents.push_back(AWhat);
    LThreads.push_back(pthread_self());
  };
  std::atomic<bool> LConnected{false};
  FServer->SetOnConnect([&](TIdContext* AContext) {
    AContext->Connection()->SetOnStatus(
        [&](TComponent*, TIdStatus, const String& AText) { LRecord(AText); });
    AContext->Connection()->SetOnDisconnected([&](TComponent*) { LRecord(u"OnDisconnected"); });
    LRecord(u"OnConnect");
    LConnected = true;
  });
  const std::uint16_t LPort = Start();
  THttpTestClient LClient(LPort);
  // The server is stopped only after OnConnect has run, so the connection is idle in the request
  // loop when the stop cuts it.
  ASSERT_TRUE(WaitUntil([&] { return LConnected.load(); }));
  FServer->SetActive(false);
  std::lock_guard<std::mutex> LGuard(LLock);
  // Disconnect events appear once each, even though both the request loop and the end of the run
  // disconnect.
  EXPECT_EQ(LEvents, (std::vector<String>{u"OnConnect", u"Disconnecting.", u"OnDisconnected",
                                          u"Disconnected."}));
  for (pthread_t LThread : LThreads) {
    EXPECT_TRUE(pthread_equal(LThread, LThreads[0]));
    EXPECT_FALSE(pthread_equal(LThread, pthread_self()));
  }
  EXPECT_TRUE(LClient.WaitClosed());
}

// The expectation handler sees the header value as sent, and the interim response is exactly 25
// bytes with version 1.1, although the request claimed 1.7.
TEST_F(HTTPServerTest, ContinueIsSentBeforeTheBodyAndNeverEchoesTheVersion) {
  std::atomic<int> LExpectations{0};
  FServer->SetOnHeaderExpectations([&](TIdContext*, const String& AValue, bool& VContinue) {
    ++LExpectations;
    EXPECT_EQ(AValue, u"100-Continue");
    EXPECT_TRUE(VContinue);
  });
  const std::uint16_t LPort = Start();
  THttpTestClient LClient(LPort);
  LClient.Send("POST /up HTTP/1.7\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n");
  // The body is sent only after the 100 Continue has been read, so the server must send it without
  // waiting for the body.
  EXPECT_EQ(LClient.ReadBytes(25), "HTTP/1.1 100 Continue\r\n\r\n");
  LClient.Send("hello");
  const THttpResponse LResponse = LClient.ReadResponse();
  EXPECT_EQ(LResponse.Status, 200);
  EXPECT_EQ(LResponse.Body, "Success!");
  EXPECT_EQ(LExpectations.load(), 1);
  const std::vector<TSeen> LSeen = Seen();
  ASSERT_EQ(LSeen.size(), 1u);
  EXPECT_EQ(LSeen[0].Body, "hello");
}

// A handler exception before anything is written gets a 500 carrying the exception message as body
// and goes to OnCommandError.
TEST_F(HTTPServerTest, FailingHandlerGets500UnlessItsHeaderIsOut) {
  FAnswer = [](TIdHTTPRequestInfo* ARequest, TIdHTTPResponseInfo* AResponse) {
    if (ARequest->Document() == u"/after-header") {
      AResponse->SetContentText(u"Success!");
      AResponse->WriteHeader();
    }
    if (ARequest->Document() == u"/wrong-length") {
      AResponse->SetContentText(u"Success!");
      AResponse->SetContentLength(100);
      return;
    }
    throw EIdException(u"Boom");
  };
  FServer->SetKeepAlive(true);
  const std::uint16_t LPort = Start();

  bool LClosed = false;
  THttpResponse LResponse =
      Exchange(LPort, "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", &LClosed);
  EXPECT_EQ(LResponse.StatusLine, "HTTP/1.1 500 Internal Server Error\r\n");
  EXPECT_EQ(LResponse.Body, "Boom");
  EXPECT_TRUE(LClosed);
  {
    std::lock_guard<std::mutex> LGuard(FLock);
    EXPECT_EQ(FCommandErrors, std::vector<String>{u"Boom"});
  }

  // The header announced 8 bytes; the failure adds nothing (neither the message nor the
  // content) and the connection ends.
  THttpTestClient LAfter(LPort);
  LAfter.Send("GET /after-header HTTP/1.1\r\nHost: h\r\n\r\n");
  // Reading in HEAD mode takes only the header; anything after it arrives as LExtra when the
  // connection closes.
  LResponse = LAfter.ReadResponse(true);
  EXPECT_EQ(LResponse.Status, 200);
  EXPECT_EQ(LResponse.Header("Content-Length"), "8");
  std::string LExtra;
  EXPECT_TRUE(LAfter.WaitClosed(LExtra));
  EXPECT_EQ(LExtra, "");

  // A length the content does not have is never followed by a body of another size.
  THttpTestClient LWrong(LPort);
  LWrong.Send("GET /wrong-length HTTP/1.1\r\nHost: h\r\n\r\n");
  LResponse = LWrong.ReadResponse(true);
  EXPECT_EQ(LResponse.Header("Content-Length"), "100");
  EXPECT_TRUE(LWrong.WaitClosed(LExtra));
  EXPECT_EQ(LExtra, "");
}

// With keep-alive on, two requests sent in one write are both answered on the same connection.
TEST_F(HTTPServerTest, KeepAliveFollowsVersionAndConnectionHeader) {
  FServer->SetKeepAlive(true);
  FAnswer = [](TIdHTTPRequestInfo* ARequest, TIdHTTPResponseInfo* AResponse) {
    if (ARequest->Document() == u"/missing") {
      AResponse->SetResponseNo(404);
    } else {
      AResponse->SetContentText(u"Success!");
    }
  };
  const std::uint16_t LPort = Start();

  THttpTestClient LClient(LPort);
  LClient.Send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    const THttpResponse LResponse = LClient.ReadResponse();
    EXPECT_EQ(LResponse.Body, "Success!");
    EXPECT_EQ(LResponse.Header("Connection"), "keep-alive");
  }
  // An empty line where a request line belongs ends the connection without a reply.
  LClient.Send("\r\nGET /3 HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string LExtra;
  EXPECT_TRUE(LClient.WaitClosed(LExtra));
  EXPECT_EQ(LExtra, "");

  const struct {
    const char* Name;
    std::string Request;
    bool StaysOpen;
  } LKCases[] = {
      {"1.0 without keep-alive", "GET / HTTP/1.0\r\n\r\n", false},
      {"1.0 with keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"1.1 with close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false},
      {"404", "GET /missing HTTP/1.1\r\nHost: h\r\n\r\n", false},
  };
  for (const auto& LCase : LKCases) {
    SCOPED_TRACE(LCase.Name);
    THttpTestClient LOne(LPort);
    LOne.Send(LCase.Request);
    const THttpResponse LResponse = LOne.ReadResponse();
    EXPECT_TRUE(LResponse.Complete);
    EXPECT_EQ(LResponse.Header("Connection"), LCase.StaysOpen ? "keep-alive" : "close");
    if (LCase.StaysOpen) {
      LOne.Send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(LOne.ReadResponse().Body, "Success!");
    } else {
      EXPECT_TRUE(LOne.WaitClosed());
    }
  }
}

// Whatever the first request and its answer set on their records, the second on the same
// connection starts without: records are the request's own.
TEST_F(HTTPServerTest, NothingOfAKeptAliveRequestReachesTheNext) {
  FServer->SetKeepAlive(true);
  std::vector<std::string> LCarried;  // under FLock: what the second request found set
  FAnswer = [&](TIdHTTPRequestInfo* ARequest, TIdHTTPResponseInfo* AResponse) {
    AResponse->SetContentText(u"Success!");
    if (ARequest->Document() == u"/first") {
      TIdCookie* LCookie = AResponse->Cookies()->Add();
      LCookie->SetCookieName(u"s");
      LCookie->SetValue(u"1");
      AResponse->CustomHeaders()->AddValue(u"X-First", u"1");
      AResponse->WWWAuthenticate()->Add(u"Basic realm=\"first\"");
      AResponse->ProxyAuthenticate()->Add(u"Basic realm=\"proxy\"");
      ARequest->CustomHeaders()->AddValue(u"X-Request", u"1");
      ARequest->Ranges()->Add()->SetText(u"5-6");
      return;
    }
    std::vector<std::string> LFound;
    const auto LNote = [&LFound](const char* AWhat, int ACount) {
      if (ACount != 0) LFound.push_back(AWhat);
    };
    LNote("request cookies", ARequest->Cookies()->Count());
    LNote("request ranges", ARequest->Ranges()->Count());
    LNote("request custom headers", ARequest->CustomHeaders()->Count());
    // IndexOfName returns -1 when the header is missing, so adding 1 gives 0 and nothing is noted.
    LNote("request Authorization", ARequest->RawHeaders()->IndexOfName(u"Authorization") + 1);
    LNote("response cookies", AResponse->Cookies()->Count());
    LNote("response custom headers", AResponse->CustomHeaders()->Count());
    LNote("challenges", AResponse->WWWAuthenticate()->Count());
    LNote("proxy challenges", AResponse->ProxyAuthenticate()->Count());
    std::lock_guard<std::mutex> LGuard(FLock);
    LCarried = LFound;
  };
  const std::uint16_t LPort = Start();
  THttpTestClient LClient(LPort);
  LClient.Send(
      "GET /first HTTP/1.1\r\nHost: h\r\nCookie: a=1; b=2\r\nRange: bytes=0-1,4-\r\n"
      "Authorization: Basic dTpw\r\n\r\n");
  const THttpResponse LFirst = LClient.ReadResponse();
  EXPECT_EQ(LFirst.Status, 200);
  EXPECT_TRUE(LFirst.Has("Set-Cookie") && LFirst.Has("X-First") && LFirst.Has("WWW-Authenticate"))
      << LFirst.HeaderBlock;
  LClient.Send("GET /second HTTP/1.1\r\nHost: h\r\n\r\n");
  const THttpResponse LSecond = LClient.ReadResponse();
  EXPECT_EQ(LSecond.Status, 200);
  EXPECT_EQ(LSecond.Header("Connection"), "keep-alive");
  for (const char* LName : {"Set-Cookie", "X-First", "WWW-Authenticate", "Proxy-Authenticate"}) {
    EXPECT_FALSE(LSecond.Has(LName)) << LSecond.HeaderBlock;
  }
  const std::vector<TSeen> LSeen = Seen();
  ASSERT_EQ(LSeen.size(), 2u);
  EXPECT_TRUE(LSeen[0].AuthExists);
  // Authorization came only with the first request, so the second must not report credentials.
  EXPECT_FALSE(LSeen[1].AuthExists);
  EXPECT_EQ(LSeen[1].AuthUsername, u"");
  std::lock_guard<std::mutex> LGuard(FLock);
  EXPECT_TRUE(LCarried.empty()) << ::testing::PrintToString(LCarried);
}

// The chunk extension and the two trailer lines must be consumed completely; otherwise the
// pipelined GET that follows would be misparsed.
TEST_F(HTTPServerTest, ChunkedBodyKeepsTheConnectionInStep) {
  FServer->SetKeepAlive(true);
  const std::uint16_t LPort = Start();
  THttpTestClient LClient(LPort);
  LClient.Send(
      "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "A;name=\"v\"\r\n0123456789\r\n0\r\nA: 1\r\nB: 2\r\n\r\n"
      "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(LClient.ReadResponse().Status, 200);
  EXPECT_EQ(LClient.ReadResponse().Status, 200);
  const std::vector<TSeen> LSeen = Seen();
  ASSERT_EQ(LSeen.size(), 2u);
  EXPECT_EQ(LSeen[0].Body, "0123456789");
  EXPECT_EQ(LSeen[1].Document, u"/next");
}

// Session state without a session timeout is switched off at activation, so no session is created
// and no cookie is set.
TEST_F(HTTPServerTest, SessionsNeedATimeOut) {
  FServer->SetSessionState(true);
  FServer->SetAutoStartSession(true);
  const std::uint16_t LPort = Start();
  EXPECT_FALSE(FServer->SessionState());
  const THttpResponse LResponse = Exchange(LPort, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_FALSE(LResponse.Has("Set-Cookie"));
  const std::vector<TSeen> LSeen = Seen();
  ASSERT_EQ(LSeen.size(), 1u);
  EXPECT_EQ(LSeen[0].Session, nullptr);
}

TEST_F(HTTPServerTest, SessionIsCreatedFoundAgainAndEndedAtStop) {
  std::atomic<int> LStarted{0};
  std::atomic<int> LEnded{0};
  std::vector<String> LInvalid;
  FServer->SetSessionState(true);
  FServer->SetSessionTimeOut(60000);
  FServer->SetAutoStartSession(true);
  FServer->SetOnSessionStart([&](TIdHTTPSession*) { ++LStarted; });
  FServer->SetOnSessionEnd([&](TIdHTTPSession*) { ++LEnded; });
  FServer->SetOnInvalidSession([&](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*,
                                   bool& VContinue, const String& AID) {
    EXPECT_TRUE(VContinue);
    std::lock_guard<std::mutex> LGuard(FLock);
    LInvalid.push_back(AID);
  });
  const std::uint16_t LPort = Start();

  // The first request gets a new session, whose cookie carries a 15-character alphanumeric ID and
  // path=/.
  THttpResponse LResponse = Exchange(LPort, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string LCookie = LResponse.Header("Set-Cookie");
  const std::smatch LMatch = [&] {
    std::smatch LResult;
    std::regex_search(LCookie, LResult, std::regex("^IDHTTPSESSIONID=([A-Za-z0-9]{15});"));
    return LResult;
  }();
  ASSERT_EQ(LMatch.size(), 2u) << LCookie;
  const std::string LID = LMatch[1];
  EXPECT_TRUE(std::regex_search(LCookie, std::regex("; path=/", std::regex::icase))) << LCookie;

  // The request sends two cookies with the session cookie's name: the unknown ID goes to
  // OnInvalidSession and the real one finds the existing session, so no new cookie is set.
  LResponse = Exchange(LPort,
                       "GET / HTTP/1.1\r\nHost: h\r\nCookie: IDHTTPSESSIONID=nosuchsession; "
                       "IDHTTPSESSIONID=" +
                           LID + "\r\n\r\n");
  EXPECT_FALSE(LResponse.Has("Set-Cookie"));
  const std::vector<TSeen> LSeen = Seen();
  ASSERT_EQ(LSeen.size(), 2u);
  ASSERT_NE(LSeen[0].Session, nullptr);
  EXPECT_EQ(LSeen[1].Session, LSeen[0].Session);
  EXPECT_EQ(LInvalid, std::vector<String>{u"nosuchsession"});
  EXPECT_EQ(LStarted.load(), 1);
  EXPECT_EQ(LEnded.load(), 0);

  // Stopping the server ends the open session once and clears the server's session list.
  FServer->SetActive(false);
  EXPECT_EQ(LEnded.load(), 1);
  EXPECT_EQ(FServer->SessionList(), nullptr);
}

// The client announces 100 bytes, sends 7, then resets the connection; its context must go away
// without a reported exception.
TEST_F(HTTPServerTest, ResetMidRequestEndsQuietlyAndServingGoesOn) {
  const std::uint16_t LPort = Start();
  const int LBefore = FServer->Contexts()->Count();
  {
    THttpTestClient LClient(LPort);
    LClient.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\npartial");
    ASSERT_TRUE(WaitUntil([&] { return FServer->Contexts()->Count() == LBefore + 1; }));
    LClient.Reset();
  }
  ASSERT_TRUE(WaitUntil([&] { return FServer->Contexts()->Count() == LBefore; }));
  EXPECT_TRUE(Exceptions().empty());
  EXPECT_EQ(Exchange(LPort, "GET / HTTP/1.1\r\nHost: h\r\n\r\n").Body, "Success!");
  // The partial request never reached a handler; only the GET that follows is recorded.
  EXPECT_TRUE(Seen().size() == 1u);
}

TEST_F(HTTPServerTest, ParsingFailuresReachOnExceptionWithoutAReply) {
  // With the limit at 2, Host plus four header lines is five lines, more than the limit admits.
  FServer->SetMaximumHeaderLineCount(2);
  const std::uint16_t LPort = Start();
  const struct {
    const char* Name;
    std::string Request;
  } LKCases[] = {
      {"no space", "GARBAGE\r\n"},
      // The limit admits one line more than its value.
      {"too many header lines", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n"},
  };
  for (const auto& LCase : LKCases) {
    SCOPED_TRACE(LCase.Name);
    THttpTestClient LClient(LPort);
    LClient.Send(LCase.Request);
    std::string LExtra;
    // Both malformed requests are closed without any reply bytes.
    EXPECT_TRUE(LClient.WaitClosed(LExtra));
    EXPECT_EQ(LExtra, "");
  }
  // Exceptions are reported by the worker after the close, so the test waits for both.
  EXPECT_TRUE(WaitUntil([&] { return Exceptions().size() == 2; }));
  const std::vector<String> LFailures = Exceptions();
  EXPECT_NE(std::find(LFailures.begin(), LFailures.end(), u"Error in parsing command."),
            LFailures.end());
  EXPECT_TRUE(Seen().empty());
}

TEST_F(HTTPServerTest, PostStreamEventsSupplyAndKeepTheBody) {
  TStringStream* LSupplied = nullptr;
  std::atomic<int> LDone{0};
  // The create event supplies the stream that receives the body and can read the request headers
  // first.
  FServer->SetOnCreatePostStream([&](TIdContext*, TIdHeaderList* AHeaders, TStream*& VStream) {
    EXPECT_EQ(VStream, nullptr);
    EXPECT_EQ(AHeaders->GetValue(u"Content-Length"), u"4");
    LSupplied = new TStringStream();
    VStream = LSupplied;
  });
  FServer->SetOnDoneWithPostStream([&](TIdContext*, TIdHTTPRequestInfo* ARequest, bool& VCanFree) {
    EXPECT_TRUE(VCanFree);
    EXPECT_EQ(ARequest->PostStream(), LSupplied);
    // Setting VCanFree to false keeps the server from freeing the stream, so the test reads it and
    // then deletes it itself.
    VCanFree = false;
    ++LDone;
  });
  const std::uint16_t LPort = Start();
  EXPECT_EQ(Exchange(LPort, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody").Status,
            200);
  // The done event may run after the response has gone out, so the test waits for it.
  ASSERT_TRUE(WaitUntil([&] { return LDone.load() == 1; }));
  ASSERT_NE(LSupplied, nullptr);
  EXPECT_EQ(LSupplied->DataString(), "body");
  delete LSupplied;
}

// --- Limits on what one peer may take ------------------------------------------------------------

TEST_F(HTTPServerTest, BodiesAboveMaximumContentLengthGet413WithoutBeingRead) {
  // With a limit of 1000 bytes, only the two cases that total exactly 1000 reach the handler.
  FServer->SetMaximumContentLength(1000);
  FServer->SetKeepAlive(true);
  const std::uint16_t LPort = Start();
  const std::string LHead = "POST /b HTTP/1.1\r\nHost: h\r\n";
  const std::string LChunked = LHead + "Transfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* Name;
    std::string Request;
    int Status;
  } LKCases[] = {
      // The body is never sent: only a server that does not wait for it can answer.
      {"announced length above the limit", LHead + "Content-Length: 1001\r\n\r\n", 413},
      {"announced length far above the limit",
       LHead + "Content-Length: 9223372036854775807\r\n\r\n", 413},
      // No "100 Continue" first: it would ask for a body the server never reads (the status
      // read would be 100).
      {"announced length above the limit, continue expected",
       LHead + "Expect: 100-continue\r\nContent-Length: 1001\r\n\r\n", 413},
      {"announced length at the limit",
       LHead + "Content-Length: 1000\r\n\r\n" + std::string(1000, 'a'), 200},
      {"chunks adding up past the limit",
       LChunked + "200\r\n" + std::string(512, 'a') + "\r\n200\r\n", 413},
      {"one chunk size near 2^64", LChunked + "ffffffffffffffff\r\n", 413},
      {"chunks adding up to the limit",
       LChunked + "1f4\r\n" + std::string(500, 'a') + "\r\n1f4\r\n" + std::string(500, 'b') +
           "\r\n0\r\n\r\n",
       200},
  };
  for (const auto& LCase : LKCases) {
    SCOPED_TRACE(LCase.Name);
    THttpTestClient LClient(LPort);
    LClient.Send(LCase.Request);
    const THttpResponse LResponse = LClient.ReadResponse();
    EXPECT_EQ(LResponse.Status, LCase.Status);
    if (LCase.Status == 413) {
      // A 413 response closes the connection even with keep-alive on, since the body is never
      // read.
      EXPECT_EQ(LResponse.Header("Connection"), "close");
      EXPECT_TRUE(LClient.WaitClosed());
    }
  }
  const std::vector<TSeen> LSeen = Seen();
  ASSERT_EQ(LSeen.size(), 2u);
  EXPECT_EQ(LSeen[0].Body.size(), 1000u);
  EXPECT_EQ(LSeen[1].Body, std::string(500, 'a') + std::string(500, 'b'));
}

TEST_F(HTTPServerTest, HeaderBlocksAboveMaximumHeaderSizeGet431AndClose) {
  const std::uint16_t LPort = Start();
  // The default limit: five lines of 15,000 bytes pass the line limit but not the block's.
  std::string LLines;
  // Each line is 15,007 bytes with CR LF, so five lines make 75,035 bytes, more than the
  // 65,536-byte default, while six lines in all stay far under the line limit of 1024.
  for (int i = 0; i < 5; ++i)
    LLines += "X-" + std::to_string(i) + ": " + std::string(15000, 'v') + "\r\n";
  bool LClosed = false;
  THttpResponse LResponse =
      Exchange(LPort, "GET / HTTP/1.1\r\nHost: h\r\n" + LLines + "\r\n", &LClosed);
  EXPECT_EQ(LResponse.StatusLine, "HTTP/1.1 431 Request Header Fields Too Large\r\n");
  EXPECT_TRUE(LClosed);
  EXPECT_TRUE(Seen().empty());

  // At a small limit, counted in bytes with CR LF: request line 16, Host 9, the empty line 2
  // and "X: " + N + CR LF, so N = 968 fills 1000 exactly.
  FServer->SetActive(false);
  // The limit can be changed only while the server is inactive, so the server is stopped and
  // restarted around the change.
  FServer->SetMaximumHeaderSize(1000);
  FServer->SetActive(true);
  const std::uint16_t LSmallPort = FServer->Bindings()->Items(0)->Port();
  const auto LRequest = [](const std::string& AHeaders) {
    return "GET / HTTP/1.1\r\nHost: h\r\n" + AHeaders + "\r\n";
  };
  std::string LShortLines;
  for (int i = 0; i < 200; ++i) LShortLines += "A: " + std::to_string(i % 10) + "\r\n";
  const struct {
    const char* Name;
    std::string Request;
    int Status;
  } LKCases[] = {
      {"block at the limit", LRequest("X: " + std::string(968, 'v') + "\r\n"), 200},
      {"block one byte over", LRequest("X: " + std::string(969, 'v') + "\r\n"), 431},
      {"one line longer than the block may be", LRequest("X: " + std::string(5000, 'v') + "\r\n"),
       431},
      {"many short lines", LRequest(LShortLines), 431},
      {"request line longer than the block may be",
       "GET /" + std::string(1200, 'p') + " HTTP/1.1\r\n\r\n", 431},
  };
  for (const auto& LCase : LKCases) {
    SCOPED_TRACE(LCase.Name);
    LResponse = Exchange(LSmallPort, LCase.Request, &LClosed);
    EXPECT_EQ(LResponse.Status, LCase.Status);
    EXPECT_TRUE(LClosed);
  }
}

TEST_F(HTTPServerTest, HeaderTimeoutCutsATricklingClientAndAnIdleKeptAliveOne) {
  // The 300 ms deadline applies to the whole header, not to each read.
  FServer->SetHeaderTimeout(300);
  FServer->SetKeepAlive(true);
  const std::uint16_t LPort = Start();

  // One byte every 20 ms: no single wait comes near the deadline, the whole header does.
  THttpTestClient LTrickle(LPort);
  LTrickle.Send("GET / HTTP/1.1\r\nHost: h\r\n");
  std::string LExtra;
  bool LClosed = false;
  // Up to 250 rounds of 20 ms give the server about five seconds to close; a per-read timeout
  // would never fire, since bytes keep arriving.
  for (int i = 0; i < 250 && !LClosed; ++i) {
    LClosed = LTrickle.WaitClosed(LExtra, 20);
    if (!LClosed) LTrickle.Send("X");
  }
  EXPECT_TRUE(LClosed);
  EXPECT_EQ(LExtra, "");
  // The timeout reaches OnException as a read timeout, and no reply is sent.
  EXPECT_TRUE(WaitUntil([&] {
    const std::vector<String> LFailures = Exceptions();
    return std::find(LFailures.begin(), LFailures.end(), u"Read timed out.") != LFailures.end();
  }));

  // A kept-alive connection is served, then closed once it stays idle past the deadline; the
  // deadline is the request's own, so a slow first request does not shorten the next.
  THttpTestClient LIdle(LPort);
  LIdle.Send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(LIdle.ReadResponse().Status, 200);
  LIdle.Send("GET /2 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(LIdle.ReadResponse().Status, 200);
  // After two answered requests the idle connection must close within five seconds, well past the
  // 300 ms deadline.
  EXPECT_TRUE(LIdle.WaitClosed(LExtra, 5000));
  EXPECT_EQ(LExtra, "");
  EXPECT_EQ(Seen().size(), 2u);
}

// --- Response splitting --------------------------------------------------------------------------

TEST_F(HTTPServerTest, HeaderValuesFromRequestDataWithLineBreaksOrNulFailAsAHandlerFailure) {
  using TSetter = std::function<void(TIdHTTPResponseInfo*, const String&)>;
  // Each entry names the document that selects it and puts the request's v value into one response
  // field; the handler chooses the entry whose name matches the document.
  const std::vector<std::pair<String, TSetter>> LKSetters = {
      {u"location", [](TIdHTTPResponseInfo* R, const String& V) { R->SetLocation(V); }},
      {u"redirect", [](TIdHTTPResponseInfo* R, const String& V) { R->Redirect(V); }},
      {u"content-type", [](TIdHTTPResponseInfo* R, const String& V) { R->SetContentType(V); }},
      {u"charset",
       [](TIdHTTPResponseInfo* R, const String& V) {
         R->SetContentType(u"text/plain");
         R->SetCharSet(V);
       }},
      {u"custom", [](TIdHTTPResponseInfo* R,
                     const String& V) { R->CustomHeaders()->AddValue(u"X-Custom", V); }},
      {u"custom-line",
       [](TIdHTTPResponseInfo* R, const String& V) { R->CustomHeaders()->Add(u"X-Custom: " + V); }},
      {u"custom-name",
       [](TIdHTTPResponseInfo* R, const String& V) { R->CustomHeaders()->AddValue(V, u"1"); }},
      {u"cookie-value",
       [](TIdHTTPResponseInfo* R, const String& V) {
         TIdCookie* LC = R->Cookies()->Add();
         LC->SetCookieName(u"c");
         LC->SetValue(V);
       }},
      {u"cookie-path",
       [](TIdHTTPResponseInfo* R, const String& V) {
         TIdCookie* LC = R->Cookies()->Add();
         LC->SetCookieName(u"c");
         LC->SetValue(u"1");
         LC->SetPath(V);
       }},
      {u"realm", [](TIdHTTPResponseInfo* R, const String& V) { R->SetAuthRealm(V); }},
      {u"www-authenticate",
       [](TIdHTTPResponseInfo* R, const String& V) { R->WWWAuthenticate()->Add(V); }},
      {u"proxy-authenticate",
       [](TIdHTTPResponseInfo* R, const String& V) { R->ProxyAuthenticate()->Add(V); }},
      {u"response-text", [](TIdHTTPResponseInfo* R, const String& V) { R->SetResponseText(V); }},
      {u"server", [](TIdHTTPResponseInfo* R, const String& V) { R->SetServerSoftware(V); }},
      {u"disposition",
       [](TIdHTTPResponseInfo* R, const String& V) { R->SetContentDisposition(V); }},
      {u"encoding", [](TIdHTTPResponseInfo* R, const String& V) { R->SetContentEncoding(V); }},
      {u"language", [](TIdHTTPResponseInfo* R, const String& V) { R->SetContentLanguage(V); }},
      {u"version", [](TIdHTTPResponseInfo* R, const String& V) { R->SetContentVersion(V); }},
      {u"cache-control", [](TIdHTTPResponseInfo* R, const String& V) { R->SetCacheControl(V); }},
      {u"etag", [](TIdHTTPResponseInfo* R, const String& V) { R->SetETag(V); }},
      {u"pragma", [](TIdHTTPResponseInfo* R, const String& V) { R->SetPragma(V); }},
      {u"accept-ranges", [](TIdHTTPResponseInfo* R, const String& V) { R->SetAcceptRanges(V); }},
      {u"accept-patch", [](TIdHTTPResponseInfo* R, const String& V) { R->SetAcceptPatch(V); }},
      {u"transfer-encoding",
       [](TIdHTTPResponseInfo* R, const String& V) { R->SetTransferEncoding(V); }},
      // The handler writes the header itself: the failure reaches it as a failure of its own.
      {u"written-by-handler",
       [](TIdHTTPResponseInfo* R, const String& V) {
         R->SetLocation(V);
         R->WriteHeader();
       }},
  };
  FAnswer = [&LKSetters](TIdHTTPRequestInfo* ARequest, TIdHTTPResponseInfo* AResponse) {
    AResponse->SetContentText(u"Success!");
    // Values returns the v parameter with its percent escapes decoded, which is how CR, LF and NUL
    // get into header fields.
    const String LValue = ARequest->Params()->Values(u"v");
    for (const auto& [LName, LSetter] : LKSetters) {
      if (ARequest->Document() == u"/" + LName) LSetter(AResponse, LValue);
    }
  };
  const std::uint16_t LPort = Start();
  const std::string LKMessage = "A response header holds a CR, LF or NUL character.";
  // CR LF, a bare LF, a bare CR and NUL, as the target's percent escapes decode them.
  const char* LKValues[] = {"a%0D%0AX-Injected:%201", "a%0AX-Injected:%201", "a%0DX-Injected:%201",
                            "a%00X-Injected:%201"};
  int LFailures = 0;
  // 25 setters times 4 values make 100 requests, each of which must fail with a 500 whose body is
  // the message, with no injected header or NUL.
  for (const auto& [LName, LSetter] : LKSetters) {
    for (const char* LValue : LKValues) {
      SCOPED_TRACE(StringToUtf8(LName) + " = " + LValue);
      bool LClosed = false;
      const THttpResponse LResponse = Exchange(
          LPort, "GET /" + StringToUtf8(LName) + "?v=" + LValue + " HTTP/1.1\r\nHost: h\r\n\r\n",
          &LClosed);
      ++LFailures;
      EXPECT_EQ(LResponse.StatusLine, "HTTP/1.1 500 Internal Server Error\r\n");
      EXPECT_TRUE(LResponse.Complete);
      EXPECT_EQ(LResponse.Body, LKMessage);
      EXPECT_EQ(LResponse.HeaderBlock.find("Injected"), std::string::npos) << LResponse.HeaderBlock;
      EXPECT_EQ(LResponse.HeaderBlock.find(std::string(1, '\0')), std::string::npos);
      EXPECT_TRUE(LClosed);
    }
  }
  // The same fields with clean values go out as set.
  bool LClosed = false;
  // The same setters with clean values go out, which shows the 500 above comes from the control
  // characters alone.
  THttpResponse LClean =
      Exchange(LPort, "GET /location?v=%2Fok HTTP/1.1\r\nHost: h\r\n\r\n", &LClosed);
  EXPECT_EQ(LClean.Status, 200);
  EXPECT_EQ(LClean.Header("Location"), "/ok");
  LClean = Exchange(LPort, "GET /custom?v=ok HTTP/1.1\r\nHost: h\r\n\r\n", &LClosed);
  EXPECT_EQ(LClean.Header("X-Custom"), "ok");
  std::lock_guard<std::mutex> LGuard(FLock);
  // Each rejected request was reported to OnCommandError once, with the same message.
  EXPECT_EQ(FCommandErrors.size(), static_cast<std::size_t>(LFailures));
  for (const String& LError : FCommandErrors) EXPECT_EQ(StringToUtf8(LError), LKMessage);
}

TEST_F(HTTPServerTest, BlockedStatusTextWithALineBreakIsAnsweredWith500) {
  String LText;  // under FLock: set before each request, read by the worker
  auto LSetText = [&](const String& AValue) {
    std::lock_guard<std::mutex> LGuard(FLock);
    LText = AValue;
  };
  // Every request is blocked, so only the blocked handler's status text decides the reply.
  FServer->SetOnHeadersAvailable(
      [](TIdContext*, const String&, TIdHeaderList*, bool& VContinue) { VContinue = false; });
  FServer->SetOnHeadersBlocked(
      [&](TIdContext*, TIdHeaderList*, std::int32_t& VNo, String& VText, String& VContent) {
        std::lock_guard<std::mutex> LGuard(FLock);
        // The status and text come from the handler; the text is read under FLock because it is
        // set on the test thread.
        VNo = 451;
        VText = LText;
        VContent = u"blocked";
      });
  const std::uint16_t LPort = Start();
  const std::string LKMessage = "A response header holds a CR, LF or NUL character.";
  for (const String& LBad : {String(u"Gone\r\nX-Injected: 1"), String(u"Gone\nX-Injected: 1"),
                             String(u"Gone\rX-Injected: 1")}) {
    SCOPED_TRACE(StringToUtf8(LBad));
    LSetText(LBad);
    bool LClosed = false;
    // The POST announces 3 body bytes it never sends; the server must answer and close without
    // reading them.
    const THttpResponse LResponse =
        Exchange(LPort, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n", &LClosed);
    EXPECT_EQ(LResponse.StatusLine, "HTTP/1.1 500 Internal Server Error\r\n");
    EXPECT_TRUE(LResponse.Complete);
    EXPECT_EQ(LResponse.Body, LKMessage);
    EXPECT_EQ(LResponse.HeaderBlock.find("Injected"), std::string::npos) << LResponse.HeaderBlock;
    EXPECT_TRUE(LClosed) << "a body would not be read";
  }
  // A clean text is the status line's.
  LSetText(u"Unavailable For Legal Reasons");
  const THttpResponse LClean = Exchange(LPort, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // A clean text is used verbatim after the status code.
  EXPECT_EQ(LClean.StatusLine, "HTTP/1.1 451 Unavailable For Legal Reasons\r\n");
  EXPECT_EQ(LClean.Body, "blocked");
  EXPECT_TRUE(Seen().empty()) << "a command handler ran";
  EXPECT_TRUE(Exceptions().empty());
  std::lock_guard<std::mutex> LGuard(FLock);
  // Each of the three bad texts went to OnCommandError rather than OnException.
  EXPECT_EQ(FCommandErrors.size(), 3u);
  for (const String& LError : FCommandErrors) EXPECT_EQ(StringToUtf8(LError), LKMessage);
}

// --- Failures after the handler set its content --------------------------------------------------

TEST_F(HTTPServerTest, FailureAfterTheHandlerSetItsContentIsAnsweredWithTheMessageFramed) {
  // Each document sets a different part of the response before the handler throws, except /next,
  // which answers normally.
  FAnswer = [](TIdHTTPRequestInfo* ARequest, TIdHTTPResponseInfo* AResponse) {
    const String& LDocument = ARequest->Document();
    if (LDocument == u"/next") {
      AResponse->SetContentText(u"Success!");
      return;
    }
    if (LDocument == u"/length") AResponse->SetContentLength(100);
    if (LDocument == u"/stream") {
      AResponse->SetContentStream(new TStringStream(std::string(50, 's')));
    }
    if (LDocument == u"/text") AResponse->SetContentText(u"Success!");
    if (LDocument == u"/chunked") AResponse->SetTransferEncoding(u"chunked");
    if (LDocument == u"/header") {
      AResponse->SetContentText(u"Success!");
      AResponse->WriteHeader();
    }
    throw EIdException(u"Boom");
  };
  FServer->SetKeepAlive(true);
  const std::uint16_t LPort = Start();
  for (const char* LTarget : {"/length", "/stream", "/text", "/chunked"}) {
    SCOPED_TRACE(LTarget);
    THttpTestClient LClient(LPort);
    LClient.Send(std::string("GET ") + LTarget + " HTTP/1.1\r\nHost: h\r\n\r\n");
    const THttpResponse LResponse = LClient.ReadResponse();
    // Whatever the handler had set, the reply becomes a 500 framed by Content-Length 4, the length
    // of "Boom", with no chunked encoding.
    EXPECT_EQ(LResponse.Status, 500);
    EXPECT_EQ(LResponse.Header("Content-Length"), "4");
    EXPECT_FALSE(LResponse.Has("Transfer-Encoding"));
    EXPECT_EQ(LResponse.Body, "Boom");
    // Framed, so the connection stays in step for the next request.
    LClient.Send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
    const THttpResponse LNext = LClient.ReadResponse();
    EXPECT_EQ(LNext.Status, 200);
    EXPECT_EQ(LNext.Body, "Success!");
  }
  // A header already on the wire: nothing more is written and the connection closes.
  THttpTestClient LAfter(LPort);
  LAfter.Send("GET /header HTTP/1.1\r\nHost: h\r\n\r\n");
  // Once the header is out, the failure adds nothing: the client sees the 200 header announcing 8
  // bytes and then the close.
  const THttpResponse LResponse = LAfter.ReadResponse(true);
  EXPECT_EQ(LResponse.Status, 200);
  EXPECT_EQ(LResponse.Header("Content-Length"), "8");
  std::string LExtra;
  EXPECT_TRUE(LAfter.WaitClosed(LExtra));
  EXPECT_EQ(LExtra, "");
}

}  // namespace
}  // namespace lanvex
