/*
 * Tests how an HTTP server response turns handler settings into exact bytes on a connection.
 * ResponseTest builds a request and response over a socketpair I/O handler, lets a case act as the
 * request handler, then runs Finish, which writes the header and body the way the request loop
 * would. Expected swaps the live Date value into the expected wire text. ResponseComposeTest
 * checks that a header composed from the fields gives the same bytes as one written from the raw
 * list. The last test serves a file over a real loopback socket.
 */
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

#include "io/IdIOHandlerStack.h"
#include "platform/Files.h"
#include "protocol/IdGlobalProtocols.h"
#include "tcp/IdTCPConnection.h"
#include "tests/io/SocketPairIOHandler.h"

namespace lanvex {
namespace {

using testing::TSocketPairIOHandler;

// TDateTime counts in days, so this is one second as a fraction of a day. It is used for the Date
// tolerance and for the If-Modified-Since offsets around a file's time.
constexpr double Id_Second = 1.0 / Id_SecsPerDay;

// The server as a response sees it: a component with a MIME table and a cookie name.
class TTestServer : public TComponent, public IIdHTTPServer {
 protected:
  using TComponent::TComponent;
  // The destructor is protected, so only the class, its subclasses and its friends can destroy an
  // instance directly; the tests reach it only through TComponentPtr.
  ~TTestServer() override = default;

 public:
  TIdThreadSafeMimeTable* MIMETable() const override { return FMIMETable.get(); }
  const String& SessionIDCookieName() const override { return FCookieName; }
  TPersistent* AsOwner() override { return this; }

  // Each server gets its own MIME table. SmartServeFile and ServeFile look content types up in it,
  // for example text/plain for .txt and application/octet-stream for .bin in the tests below.
  std::unique_ptr<TIdThreadSafeMimeTable> FMIMETable = std::make_unique<TIdThreadSafeMimeTable>();
  // Matches the cookie name that CloseSession expires in the session test.
  String FCookieName = u"SID";
};

// A response over a socketpair, as the request loop creates it.
class ResponseTest : public ::testing::Test {
 protected:
  // The handler is attached before Recreate, because every response is created over FConnection
  // and writes through it.
  ResponseTest() {
    FConnection->SetIOHandler(&FIO);
    Recreate();
  }
  // Clears the connection's pointer to the handler, which it does not own, before the members are
  // destroyed.
  ~ResponseTest() override { FConnection->SetIOHandler(nullptr); }

  void Recreate() {
    // The old response goes first because it holds a pointer to the old request. Replacing
    // FRequest first would leave that response briefly pointing at a freed request.
    FResponse.reset();
    FRequest = CreateHeaderInfo<TIdHTTPRequestInfo>(&FServer);
    FResponse = CreateHeaderInfo<TIdHTTPResponseInfo>(&FServer, FRequest.get(), FConnection.get());
    // Responses close the connection by default here, so most expected wires carry "Connection:
    // close"; keep-alive cases turn this off in their handler.
    FResponse->SetCloseConnection(true);
  }

  // What the request loop does after the handler.
  void Finish() {
    // A handler may already have written the header, for example through WriteContent or
    // SmartServeFile; writing it again would raise EIdHTTPHeaderAlreadyWritten.
    if (!FResponse->HeaderHasBeenWritten()) FResponse->WriteHeader();
    // With neither text nor a stream there is no body, so only the header goes out, carrying
    // Content-Length 0 as in the sets_nothing case.
    if (!FResponse->ContentText().empty() || FResponse->ContentStream() != nullptr) {
      FResponse->WriteContent();
    }
  }

  // The expected bytes with "{date}" standing for the response's Date line value, which must
  // be an HTTP date of about now.
  std::string Expected(std::string AText) {
    // Formats the response's own Date field, so the comparison uses whatever the header actually
    // carried.
    const String LDate = FormatHttpDateLocal(FResponse->Date());
    // The response stamps its Date when created, so it must lie within five seconds of the time
    // checked here.
    EXPECT_NEAR(FResponse->Date(), Now(), 5 * Id_Second);
    // Checks only the shape of the date, such as a three-letter day and month, two-digit day and a
    // GMT suffix, because the value changes from run to run.
    EXPECT_TRUE(std::regex_match(StringToUtf8(LDate),
                                 std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} )"
                                            R"(\d{2}:\d{2}:\d{2} GMT)")));
    const auto LAt = AText.find("{date}");
    // Only the first "{date}" is replaced; 6 is the length of that marker.
    if (LAt != std::string::npos) AText.replace(LAt, 6, StringToUtf8(LDate));
    return AText;
  }

  // Members are built in declaration order, so each reference below binds to the owned object
  // declared just before it. They are destroyed in reverse, so FResponse goes before the request,
  // connection, handler and server it points at.
  TComponentPtr<TTestServer> FServerOwned{CreateComponent<TTestServer>(nullptr)};
  TTestServer& FServer = *FServerOwned;
  TComponentPtr<TSocketPairIOHandler> FIOOwned{CreateComponent<TSocketPairIOHandler>(nullptr)};
  TSocketPairIOHandler& FIO = *FIOOwned;
  TComponentPtr<TIdTCPConnection> FConnection{CreateComponent<TIdTCPConnection>(nullptr)};
  std::unique_ptr<TIdHTTPRequestInfo> FRequest;
  std::unique_ptr<TIdHTTPResponseInfo> FResponse;
};

// "Success!" is 8 bytes, hence Content-Length 8. The default content type with the ISO-8859-1
// charset appears because text was set.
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
  // Writing the content leaves the response's text empty.
  EXPECT_TRUE(FResponse->ContentText().empty());
}

// Label names the case in test output. Handler stands in for the server's request handler. Wire is
// the expected bytes with a "{date}" marker. CloseConnection is the value the response must report
// after Finish.
struct WireCase {
  const char* Label;
  std::function<void(TIdHTTPRequestInfo&, TIdHTTPResponseInfo&)> Handler;
  std::string Wire;
  bool CloseConnection = true;
};

// Googletest calls this to print a parameter, so a failure shows the case label instead of raw
// bytes.
void PrintTo(const WireCase& ACase, std::ostream* AOut) {
  *AOut << ACase.Label;
}

// Each WireCase runs on a fresh fixture, so no handler sees state left by another case.
class ResponseWireTest : public ResponseTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(ResponseWireTest, WritesTheExpectedBytes) {
  const WireCase& c = GetParam();
  // The handler runs before anything is written, the way a server calls it between reading the
  // request and finishing the response.
  c.Handler(*FRequest, *FResponse);
  Finish();
  EXPECT_EQ(FIO.PeerReadAvailable(), Expected(c.Wire));
  // Checked after Finish because writing the header can change CloseConnection, as the
  // not_found_closes case shows.
  EXPECT_EQ(FResponse->CloseConnection(), c.CloseConnection);
}

// The standard body sent when only an auth realm is set; its byte count goes into that case's
// Content-Length.
const std::string Id_AuthBody = "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>";

INSTANTIATE_TEST_SUITE_P(
    Handlers, ResponseWireTest,
    ::testing::Values(
        WireCase{"sets_nothing", [](auto&, auto&) {},
                 "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n"
                 "Date: {date}\r\n\r\n"},
        WireCase{"head_gets_length_only",
                 [](TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
                   // For HEAD, the header still announces the text's 8 bytes, but no body follows
                   // the blank line.
                   rq.SetCommandType(hcHEAD);
                   rs.SetContentText(u"Success!");
                 },
                 "HTTP/1.1 200 OK\r\nConnection: close\r\n"
                 "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Length: 8\r\n"
                 "Date: {date}\r\n\r\n"},
        WireCase{"no_content_with_text",
                 [](auto&, TIdHTTPResponseInfo& rs) {
                   // A 204 with text still announces Content-Length 3, but the three bytes are not
                   // sent.
                   rs.SetResponseNo(204);
                   rs.SetContentText(u"abc");
                 },
                 "HTTP/1.1 204 No Content\r\nConnection: close\r\n"
                 "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Length: 3\r\n"
                 "Date: {date}\r\n\r\n"},
        WireCase{"not_modified_with_text",
                 [](auto&, TIdHTTPResponseInfo& rs) {
                   // The same holds for 304: the length is announced, and no body follows.
                   rs.SetResponseNo(304);
                   rs.SetContentText(u"abc");
                 },
                 "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n"
                 "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Length: 3\r\n"
                 "Date: {date}\r\n\r\n"},
        WireCase{"auth_realm", [](auto&, TIdHTTPResponseInfo& rs) { rs.SetAuthRealm(u"Lanvex"); },
                 "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n"
                 "Content-Type: text/html; charset=utf-8\r\nContent-Length: " +
                     std::to_string(Id_AuthBody.size()) +
                     "\r\nDate: {date}\r\nWWW-Authenticate: Basic realm=\"Lanvex\"\r\n\r\n" +
                     Id_AuthBody},
        WireCase{"challenge_list_replaces_realm",
                 [](auto&, TIdHTTPResponseInfo& rs) {
                   // An explicit WWW-Authenticate list replaces the realm's challenge, and the
                   // handler's text replaces the standard 401 body. Each list entry becomes its
                   // own header line, in the order it was added.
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
                   // A 404 is written with "Connection: close" and reports CloseConnection true,
                   // even though the handler asked to keep the connection.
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
                   // Six characters from U+0400 to U+07FF each take two bytes in UTF-8, so
                   // Content-Length is 12, the byte count rather than the character count.
                   rs.SetContentType(u"text/html; charset=utf-8");
                   rs.SetContentText(u"\u041F\u0440\u0438\u0432\u0435\u0442");
                 },
                 "HTTP/1.1 200 OK\r\nConnection: close\r\n"
                 "Content-Type: text/html; charset=utf-8\r\nContent-Length: 12\r\n"
                 "Date: {date}\r\n\r\n\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        WireCase{"custom_headers_after_transfer_encoding",
                 [](auto&, TIdHTTPResponseInfo& rs) {
                   // With chunked transfer encoding no Content-Length line is written. Custom
                   // headers follow in the order they were added, and Server comes after them.
                   rs.SetTransferEncoding(u"chunked");
                   rs.CustomHeaders()->Add(u"X-B: 2");
                   rs.CustomHeaders()->Add(u"X-A: 1");
                   rs.SetServerSoftware(u"Lanvex");
                   // A line added to the raw list before the write does not appear, because the
                   // header is built from the fields and replaces the list's contents.
                   rs.RawHeaders()->Add(u"X-Lost: by BuildHeaders");
                 },
                 "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: {date}\r\n"
                 "Transfer-Encoding: chunked\r\nX-B: 2\r\nX-A: 1\r\nServer: Lanvex\r\n\r\n"},
        WireCase{"set_cookie_lines",
                 [](auto&, TIdHTTPResponseInfo& rs) {
                   // Each cookie becomes its own Set-Cookie line after the other headers. Path is
                   // written only for the cookie that set it.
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
                   // The stream is positioned at 3, yet all 7 bytes are announced and sent, so the
                   // body is taken from the stream's start.
                   stream->SetPosition(3);
                   rs.SetContentStream(stream);
                 },
                 "HTTP/1.1 200 OK\r\nConnection: close\r\n"
                 "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Length: 7\r\n"
                 "Date: {date}\r\n\r\nstream!"}));

// A class of its own: WriteHeader takes the raw list BuildHeaders makes, line by line.
class TListBuiltResponse : public TIdHTTPResponseInfo {
 protected:
  // The friend declaration gives TIdHeaderInfoLifetime access to this class's protected members,
  // including the inherited constructors, so CreateHeaderInfo can build it like the base class.
  friend class TIdHeaderInfoLifetime;
  using TIdHTTPResponseInfo::TIdHTTPResponseInfo;
};

struct ComposeCase {
  const char* Label;
  std::function<void(TIdHTTPRequestInfo&, TIdHTTPResponseInfo&)> Handler;
  bool Utf8 = false;  // the connection's text encoding UTF-8 instead of ASCII
};

void PrintTo(const ComposeCase& ACase, std::ostream* AOut) {
  *AOut << ACase.Label;
}

// The header composed from the fields must be, byte for byte, the one written from the raw
// list, and the raw list read afterwards must be the list that header came from.
class ResponseComposeTest : public ResponseTest, public ::testing::WithParamInterface<ComposeCase> {
 protected:
  // Wire is what reached the peer, RawLines is the raw list as read after the write, and Refused
  // records that the header was rejected as invalid.
  struct TWritten {
    std::string Wire;
    std::vector<String> RawLines;
    bool Refused = false;
  };

  template <class T>
  TWritten Write() {
    const ComposeCase& c = GetParam();
    // The connection's string encoding decides how non-ASCII header text becomes bytes; the two
    // non_ascii cases differ only in this choice.
    FIO.SetDefStringEncoding(TextEncodingOfKind(c.Utf8 ? ekUTF8 : ekASCII));
    // Same order as Recreate: the response is dropped before the request it points at is replaced.
    FResponse.reset();
    FRequest = CreateHeaderInfo<TIdHTTPRequestInfo>(&FServer);
    FResponse = CreateHeaderInfo<T>(&FServer, FRequest.get(), FConnection.get());
    c.Handler(*FRequest, *FResponse);
    // Both writes get the same fixed Date, so their wires can be compared byte for byte.
    FResponse->SetDate(Id_FixedDate);
    TWritten LResult;
    try {
      // A header with an invalid value raises before anything is sent. The response must then
      // still count as unwritten.
      Finish();
    } catch (const EIdHTTPHeaderValueInvalid&) {
      LResult.Refused = true;
      EXPECT_FALSE(FResponse->HeaderHasBeenWritten());
    }
    LResult.Wire = FIO.PeerReadAvailable();
    // The raw list is read after the write, so the comparison also covers what the write left in
    // it.
    const TIdHeaderList* LRaw = FResponse->RawHeaders();
    for (int i = 0; i < LRaw->Count(); ++i) LResult.RawLines.push_back(LRaw->Strings(i));
    return LResult;
  }

  // 2024-03-01 12:00 local time: a fixed Date line for both writes.
  static constexpr TDateTime Id_FixedDate = 45352.5;
};

TEST_P(ResponseComposeTest, ComposedHeaderMatchesTheRawListsBytes) {
  const TWritten LComposed = Write<TIdHTTPResponseInfo>();
  const TWritten LListed = Write<TListBuiltResponse>();
  // Both paths must agree on refusal, on the bytes sent and on the raw list left behind.
  EXPECT_EQ(LComposed.Refused, LListed.Refused);
  EXPECT_EQ(LComposed.Wire, LListed.Wire);
  EXPECT_EQ(LComposed.RawLines, LListed.RawLines);
  if (LComposed.Refused) {
    EXPECT_EQ(LComposed.Wire, "") << "nothing of a refused header goes out";
    return;
  }
  // The raw list's lines are what went out between the status line and the cookies.
  String LText;
  // The raw lines are joined with CRLF exactly as header lines go out.
  for (const String& LLine : LComposed.RawLines) LText += LLine + u"\r\n";
  // The lines are encoded with the connection's encoding, so non-ASCII values compare in the same
  // bytes that were sent.
  const TIdBytes LBytes = EncodingOrDefault(FIO.DefStringEncoding()).GetBytes(LText);
  const std::string LLines(LBytes.begin(), LBytes.end());
  // Skips the status line, which is not part of the raw list. The raw list lines must follow
  // directly, before any Set-Cookie lines.
  const std::size_t LAfterStatus = LComposed.Wire.find("\r\n") + 2;
  EXPECT_EQ(LComposed.Wire.compare(LAfterStatus, LLines.size(), LLines), 0) << LComposed.Wire;
}

INSTANTIATE_TEST_SUITE_P(
    Responses, ResponseComposeTest,
    ::testing::Values(ComposeCase{"plain_keep_alive",
                                  [](auto&, TIdHTTPResponseInfo& rs) {
                                    // Keep-alive with text covers the Connection, Content-Type,
                                    // Content-Length and Date lines.
                                    rs.SetCloseConnection(false);
                                    rs.SetContentText(u"Success!");
                                  }},
                      ComposeCase{"close_with_server",
                                  [](auto&, TIdHTTPResponseInfo& rs) {
                                    rs.SetServerSoftware(u"Lanvex/1");
                                    rs.SetContentText(u"x");
                                  }},
                      ComposeCase{"head",
                                  [](TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
                                    // HEAD still composes Content-Length from the text, though no
                                    // body is sent.
                                    rq.SetCommandType(hcHEAD);
                                    rs.SetContentText(u"Success!");
                                  }},
                      ComposeCase{"chunked_with_custom_headers",
                                  [](auto&, TIdHTTPResponseInfo& rs) {
                                    rs.SetTransferEncoding(u"chunked");
                                    rs.CustomHeaders()->Add(u"X-B: 2");
                                    // AddValue and Add both put a line into the custom list, so
                                    // both ways of adding are compared.
                                    rs.CustomHeaders()->AddValue(u"X-A", u"1");
                                  }},
                      ComposeCase{"custom_header_named_as_a_field_is_replaced",
                                  [](auto&, TIdHTTPResponseInfo& rs) {
                                    // Custom lines named like the Server, Location and
                                    // WWW-Authenticate fields are given together with those
                                    // fields. The name "server" is lower case, so the match does
                                    // not depend on case.
                                    rs.CustomHeaders()->Add(u"server: custom");
                                    rs.CustomHeaders()->Add(u"Location: /old");
                                    rs.CustomHeaders()->Add(u"WWW-Authenticate: Old");
                                    rs.SetServerSoftware(u"Lanvex");
                                    rs.Redirect(u"/new");
                                    rs.WWWAuthenticate()->Add(u"Bearer");
                                  }},
                      ComposeCase{"every_field_and_a_custom_line",
                                  [](auto&, TIdHTTPResponseInfo& rs) {
                                    rs.SetServerSoftware(u"Lanvex");
                                    rs.Redirect(u"/new");
                                    // Fixed TDateTime values, so the Last-Modified and Expires
                                    // lines come out the same in both writes.
                                    rs.SetLastModified(45000.25);
                                    rs.SetExpires(45400.75);
                                    rs.SetETag(u"\"v1\"");
                                    rs.SetCacheControl(u"no-cache");
                                    rs.SetPragma(u"no-cache");
                                    rs.SetContentLanguage(u"en");
                                    rs.SetContentEncoding(u"identity");
                                    rs.SetContentDisposition(u"inline");
                                    rs.SetContentVersion(u"1");
                                    rs.SetTransferEncoding(u"chunked");
                                    // Only the range start is set here, so the Content-Range line
                                    // is composed from partial values.
                                    rs.SetContentRangeStart(5);
                                    rs.SetAcceptRanges(u"bytes");
                                    rs.SetAcceptPatch(u"text/plain");
                                    rs.CustomHeaders()->Add(u"X-Custom: 1");
                                    rs.WWWAuthenticate()->Add(u"Bearer");
                                    rs.ProxyAuthenticate()->Add(u"Basic realm=\"p\"");
                                    rs.SetContentText(u"body");
                                  }},
                      ComposeCase{"custom_list_with_another_separator",
                                  [](auto&, TIdHTTPResponseInfo& rs) {
                                    // With "=" as the separator, "Server: custom" no longer parses
                                    // as a Server line, so it must not count as a duplicate of the
                                    // field.
                                    rs.CustomHeaders()->SetNameValueSeparator(u"=");
                                    rs.CustomHeaders()->Add(u"Server: custom");
                                    rs.SetServerSoftware(u"Lanvex");
                                  }},
                      ComposeCase{"cookies",
                                  [](auto&, TIdHTTPResponseInfo& rs) {
                                    TIdCookie* a = rs.Cookies()->Add();
                                    a->SetCookieName(u"a");
                                    a->SetValue(u"1");
                                    a->SetPath(u"/");
                                    TIdCookie* b = rs.Cookies()->Add();
                                    b->SetCookieName(u"b");
                                    b->SetValue(u"2");
                                  }},
                      ComposeCase{"content_range_and_ranges",
                                  [](auto&, TIdHTTPResponseInfo& rs) {
                                    rs.SetResponseNo(206);
                                    // Start 0, end 99 and instance length 1000 make a full
                                    // Content-Range on a 206, together with Accept-Ranges and
                                    // Accept-Patch.
                                    rs.SetContentRangeStart(0);
                                    rs.SetContentRangeEnd(99);
                                    rs.SetContentRangeInstanceLength(1000);
                                    rs.SetAcceptRanges(u"bytes");
                                    rs.SetAcceptPatch(u"text/plain");
                                    rs.SetContentText(u"part");
                                  }},
                      ComposeCase{"content_range_instance_only",
                                  [](auto&, TIdHTTPResponseInfo& rs) {
                                    rs.SetResponseNo(416);
                                    // Only units and instance length are set, the form a 416 uses
                                    // when no range applies.
                                    rs.SetContentRangeUnits(u"items");
                                    rs.SetContentRangeInstanceLength(7);
                                  }},
                      ComposeCase{"auth_realm",
                                  [](auto&, TIdHTTPResponseInfo& rs) { rs.SetAuthRealm(u"Lan"); }},
                      ComposeCase{"challenges",
                                  [](auto&, TIdHTTPResponseInfo& rs) {
                                    rs.SetResponseNo(401);
                                    rs.WWWAuthenticate()->Add(u"Basic realm=\"a\"");
                                    // An empty challenge sits between two real ones, so both paths
                                    // must handle an empty entry the same way.
                                    rs.WWWAuthenticate()->Add(u"");
                                    rs.WWWAuthenticate()->Add(u"Bearer");
                                    rs.ProxyAuthenticate()->Add(u"Basic realm=\"p\"");
                                  }},
                      ComposeCase{"charsets",
                                  [](auto&, TIdHTTPResponseInfo& rs) {
                                    rs.SetContentType(u"text/html; charset=utf-8");
                                    rs.SetContentText(u"\u00E9t\u00E9");
                                  }},
                      ComposeCase{"charset_needing_quotes",
                                  [](auto&, TIdHTTPResponseInfo& rs) {
                                    // Surrounding spaces in the type, and a charset containing a
                                    // space, test trimming and the quoting of the charset
                                    // parameter.
                                    rs.SetContentType(u" text/plain ");
                                    rs.SetCharSet(u"a b");
                                  }},
                      ComposeCase{"type_with_parameters",
                                  [](auto&, TIdHTTPResponseInfo& rs) {
                                    // The type carries parameters of its own besides the charset,
                                    // and these must survive composing.
                                    rs.SetContentType(u"text/html; level=1; charset=utf-8");
                                    rs.SetContentText(u"x");
                                  }},
                      ComposeCase{"dates_and_cache_fields",
                                  [](auto&, TIdHTTPResponseInfo& rs) {
                                    rs.SetLastModified(45000.25);
                                    rs.SetExpires(45400.75);
                                    rs.SetETag(u"\"v1\"");
                                    rs.SetCacheControl(u"no-cache");
                                    rs.SetPragma(u"no-cache");
                                    rs.SetContentLanguage(u"en");
                                    rs.SetContentEncoding(u"identity");
                                    rs.SetContentDisposition(u"inline");
                                    rs.SetContentVersion(u"1");
                                  }},
                      ComposeCase{"non_ascii_values_ascii",
                                  [](auto&, TIdHTTPResponseInfo& rs) {
                                    // Non-ASCII in a field and in a custom line's name and value,
                                    // sent over an ASCII connection encoding.
                                    rs.SetServerSoftware(u"L\u00E4nvex \u041F");
                                    rs.CustomHeaders()->Add(u"X-\u00DC: \U0001F600 ok");
                                  }},
                      ComposeCase{"non_ascii_values_utf8",
                                  [](auto&, TIdHTTPResponseInfo& rs) {
                                    // The same values over a UTF-8 connection encoding.
                                    rs.SetServerSoftware(u"L\u00E4nvex \u041F");
                                    rs.CustomHeaders()->Add(u"X-\u00DC: \U0001F600 ok");
                                  },
                                  true},
                      ComposeCase{"line_break_in_a_value_refuses_all",
                                  [](auto&, TIdHTTPResponseInfo& rs) {
                                    // CR LF inside a value would start a new header line, so the
                                    // whole header is refused and nothing is sent.
                                    rs.SetLocation(u"/a\r\nSet-Cookie: x=1");
                                  }},
                      ComposeCase{"nul_in_a_custom_line_refuses_all",
                                  [](auto&, TIdHTTPResponseInfo& rs) {
                                    // The length argument keeps the NUL and the byte after it,
                                    // which a plain literal conversion would cut off at the NUL.
                                    rs.CustomHeaders()->Add(String(u"X-A: a\0b", 8));
                                  }},
                      ComposeCase{"folded_custom_value_refuses_all",
                                  [](auto&, TIdHTTPResponseInfo& rs) {
                                    rs.CustomHeaders()->Add(u"X-A: a");
                                    // A line that starts with a space continues the previous line,
                                    // so it counts as a folded value and the header is refused.
                                    rs.CustomHeaders()->Add(u" b");
                                  }},
                      ComposeCase{"raw_list_set_to_fold", [](auto&, TIdHTTPResponseInfo& rs) {
                                    // Folding is turned on in the raw list itself, with a short
                                    // fold length, so a long value could be split across lines.
                                    rs.RawHeaders()->SetFoldLines(true);
                                    rs.RawHeaders()->SetFoldLength(20);
                                    rs.SetServerSoftware(u"a, very, long, server, text, to, fold");
                                  }}));

TEST_F(ResponseTest, RawListOfAWrittenHeaderIsBuiltOnceAndResetByClear) {
  FResponse->SetContentText(u"Success!");
  // WriteHeader fills the raw list with the lines it sent.
  FResponse->WriteHeader();
  const String LServer = u"Server: ";
  // The added line survives the next read, so reading the list after the write does not rebuild it
  // from the fields.
  FResponse->RawHeaders()->Add(u"X-Added: after the write");
  EXPECT_EQ(FResponse->RawHeaders()->Values(u"X-Added"), u"after the write")
      << "a second read does not build the list again";
  EXPECT_EQ(FResponse->RawHeaders()->Values(u"Content-Length"), u"8");
  // Clear empties the raw list along with the other response state.
  FResponse->Clear();
  EXPECT_EQ(FResponse->RawHeaders()->Count(), 0);
}

TEST_F(ResponseTest, WriteContentAloneAnnouncesTheStandardBody) {
  FResponse->SetCloseConnection(false);
  // With no text and no stream, WriteContent writes the header itself and sends the standard body
  // for the status code, so the following Finish finds the header written and no content left.
  FResponse->WriteContent();
  Finish();
  // The standard body ends in CRLF, and that CRLF counts toward its Content-Length.
  const std::string LBody = "<HTML><BODY><B>200 OK</B></BODY></HTML>\r\n";
  EXPECT_EQ(FIO.PeerReadAvailable(),
            Expected("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n"
                     "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Length: " +
                     std::to_string(LBody.size()) + "\r\nDate: {date}\r\n\r\n" + LBody));
}

// A body sent on its own after the header would wait for the peer's delayed ACK under Nagle's
// algorithm; a large one still leaves in pieces of the send buffer size.
TEST_F(ResponseTest, HeaderAndBodyLeaveInOneSendAndLargeBodiesInPieces) {
  FResponse->SetCloseConnection(false);
  FResponse->SetContentText(u"Success!");
  // WriteContent on an unwritten header sends header and body together.
  FResponse->WriteContent();
  // SendSizes records the size of each send on the socket; one entry means the header and body
  // left in a single send.
  EXPECT_EQ(FIO.SendSizes().size(), 1u);
  const std::string LWire = FIO.PeerReadAvailable();
  EXPECT_TRUE(LWire.starts_with("HTTP/1.1 200 OK\r\n")) << LWire;
  EXPECT_TRUE(LWire.ends_with("\r\n\r\nSuccess!")) << LWire;
  // That single send carries every byte the peer received.
  EXPECT_EQ(static_cast<std::size_t>(FIO.SendSizes()[0]), LWire.size());

  Recreate();
  // A 1024-byte send buffer with a 5000-byte body forces the write into several pieces.
  FIO.SetSendBufferSize(1024);
  const std::string LBody(5000, 'x');
  FResponse->SetContentStream(new TStringStream(LBody));
  // Sends from the first part of the test are skipped, so only this response's sends are counted.
  const std::size_t LBefore = FIO.SendSizes().size();
  FResponse->WriteContent();
  const std::string LLarge = FIO.PeerReadAvailable();
  EXPECT_TRUE(LLarge.ends_with("\r\n\r\n" + LBody));
  std::size_t LSent = 0;
  for (std::size_t i = LBefore; i < FIO.SendSizes().size(); ++i) {
    EXPECT_LE(FIO.SendSizes()[i], 1024);
    LSent += static_cast<std::size_t>(FIO.SendSizes()[i]);
  }
  // The pieces add up to every received byte, header included, so nothing was sent twice or
  // dropped.
  EXPECT_EQ(LSent, LLarge.size());
  // Buffering must be over once the response is written, or later writes would stay held back.
  EXPECT_FALSE(FIO.WriteBufferingActive());
}

TEST_F(ResponseTest, ContentStreamIsFreedAfterWritingOnlyWhenFreeContentStream) {
  // The destructor sets a flag the test owns, which shows whether and when the response freed the
  // stream.
  struct TWatchedStream : TStringStream {
    explicit TWatchedStream(bool& AFreed) : TStringStream("body"), Freed(AFreed) {}
    ~TWatchedStream() override { Freed = true; }
    bool& Freed;
  };
  for (const bool LFree : {true, false}) {
    SCOPED_TRACE(LFree ? "FreeContentStream" : "kept by the handler");
    Recreate();
    // Each fresh response starts with FreeContentStream on.
    EXPECT_TRUE(FResponse->FreeContentStream()) << "the default";
    bool LFreed = false;
    auto* LStream = new TWatchedStream(LFreed);
    FResponse->SetContentStream(LStream);
    FResponse->SetFreeContentStream(LFree);
    Finish();
    EXPECT_TRUE(FIO.PeerReadAvailable().ends_with("\r\n\r\nbody"));
    // After writing, the response drops its pointer to the stream whether or not it freed it.
    EXPECT_EQ(FResponse->ContentStream(), nullptr) << "forgotten either way";
    EXPECT_EQ(LFreed, LFree);
    // Destroying the response must not free a stream it was told to keep, and must not free an
    // already freed one a second time.
    FResponse.reset();
    EXPECT_EQ(LFreed, LFree);
    // A stream the response did not free belongs to the test, which deletes it here.
    if (!LFree) delete LStream;
  }
}

TEST_F(ResponseTest, SecondWriteHeaderRaisesAndSendsNothing) {
  FResponse->WriteHeader();
  // Drains the first header, so the later check sees only what the second call sent.
  const std::string LFirst = FIO.PeerReadAvailable();
  EXPECT_FALSE(LFirst.empty());
  try {
    FResponse->WriteHeader();
    FAIL() << "no failure";
  } catch (const EIdHTTPHeaderAlreadyWritten& e) {
    // The exception carries this fixed message.
    EXPECT_EQ(e.Message(), u"Header has already been written.");
  }
  // The second call sends nothing, so the first header is never duplicated on the wire.
  EXPECT_EQ(FIO.PeerReadAvailable(), "");
}

TEST_F(ResponseTest, FailedHeaderWriteDiscardsTheBufferedBlock) {
  // Closing the peer's end makes the write fail with a socket error.
  FIO.PeerClose();
  EXPECT_THROW(FResponse->WriteHeader(), EIdSocketError);
  // The header counts as written even though the write failed, so a second WriteHeader would raise
  // instead of sending a partial header again.
  EXPECT_TRUE(FResponse->HeaderHasBeenWritten());
  // The failed write must not leave buffering switched on.
  EXPECT_FALSE(FIO.WriteBufferingActive());
}

TEST_F(ResponseTest, StatusTextsComeFromTheTable) {
  // ResponseText follows each SetResponseNo from the table. 414 has its own text, while 299, 402
  // and 416 fall back to "Unknown Response Code".
  const std::pair<int, String> LCases[] = {{200, u"OK"},
                                           {414, u"Request-URI Too Long. 256 Chars max"},
                                           {299, u"Unknown Response Code"},
                                           {402, u"Unknown Response Code"},
                                           {416, u"Unknown Response Code"}};
  for (const auto& [code, text] : LCases) {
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
    // Access and modification time are both set to the same whole second with zero nanoseconds, so
    // FileAge and the Last-Modified line are exact.
    const timespec LTimes[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimensat(AT_FDCWD, FPath.c_str(), LTimes, 0);
  }
  // The file is removed when the object goes out of scope, even if an assertion returns from the
  // test early.
  ~TempFile() { std::remove(FPath.c_str()); }
  String Path() const { return Utf8ToString(FPath); }

 private:
  std::string FPath;
};

TEST_F(ResponseTest, SmartServeFileAnswers304NearTheFileTimeAndServesOtherwise) {
  const TempFile LFile("report.txt", "file body");
  const TDateTime LFileTime = FileAge(LFile.Path());
  // FileAge returns 0 when it cannot read the file, so the test stops here instead of comparing
  // against a zero time.
  ASSERT_NE(LFileTime, 0);

  FRequest->RawHeaders()->SetValue(u"If-Modified-Since",
                                   FormatHttpDateLocal(LFileTime + Id_Second));
  // A 304 serves nothing, so the returned byte count is 0.
  EXPECT_EQ(FResponse->SmartServeFile(nullptr, FRequest.get(), LFile.Path()), 0);
  EXPECT_EQ(FResponse->ResponseNo(), 304);
  // SmartServeFile leaves the 304 header unwritten; Finish sends it afterwards.
  EXPECT_EQ(FIO.PeerReadAvailable(), "");
  Finish();
  EXPECT_EQ(FIO.PeerReadAvailable(), Expected("HTTP/1.1 304 Not Modified\r\nConnection: close\r\n"
                                              "Content-Length: 0\r\nDate: {date}\r\n\r\n"));

  Recreate();
  FRequest->RawHeaders()->SetValue(u"If-Modified-Since",
                                   FormatHttpDateLocal(LFileTime - 3 * Id_Second));
  // The return value is the number of bytes served: "file body" is 9 bytes.
  EXPECT_EQ(FResponse->SmartServeFile(nullptr, FRequest.get(), LFile.Path()), 9);
  // Serving sends a Content-Disposition attachment line with the file's name, a type taken from
  // the MIME table, and a Last-Modified line from the file's time.
  EXPECT_EQ(FIO.PeerReadAvailable(),
            Expected("HTTP/1.1 200 OK\r\nConnection: close\r\n"
                     "Content-Disposition: attachment; filename=\"" +
                     StringToUtf8(ExtractFileName(LFile.Path())) +
                     "\";\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n"
                     "Content-Length: 9\r\nDate: {date}\r\n"
                     "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n\r\nfile body"));

  Recreate();
  // A missing file returns 0 and sets 404, which also forces the connection closed.
  EXPECT_EQ(FResponse->SmartServeFile(nullptr, FRequest.get(), LFile.Path() + u".missing"), 0);
  EXPECT_EQ(FResponse->ResponseNo(), 404);
  EXPECT_TRUE(FResponse->CloseConnection());
}

TEST_F(ResponseTest, CloseSessionExpiresTheCookieAndEndsTheSession) {
  TComponentPtr<TIdHTTPDefaultSessionList> LList(
      CreateComponent<TIdHTTPDefaultSessionList>(nullptr));
  int LEnds = 0;
  // Counts how many times the list ends a session.
  LList->SetOnSessionEnd([&LEnds](TIdHTTPSession*) { ++LEnds; });
  const TIdHTTPSessionPtr LSession = LList->CreateSession(u"127.0.0.1", u"abc");
  // Request and response share the same session, as they would after a lookup by cookie.
  FRequest->SetSession(LSession);
  FResponse->SetSession(LSession);
  // The response already carries a cookie with the session cookie name, plus one unrelated cookie.
  TIdCookie* LOld = FResponse->Cookies()->Add();
  LOld->SetCookieName(u"SID");
  LOld->SetValue(u"abc");
  TIdCookie* LOther = FResponse->Cookies()->Add();
  LOther->SetCookieName(u"keep");

  FResponse->CloseSession();
  // The session is ended exactly once.
  EXPECT_EQ(LEnds, 1);
  EXPECT_FALSE(FRequest->Session());
  EXPECT_FALSE(FResponse->Session());
  // The session is detached from its list, and the list is left empty.
  EXPECT_EQ(LSession->Owner(), nullptr);
  EXPECT_EQ(LList->SessionList().Count(), 0);
  // The count stays at 2, so the old SID cookie is not kept beside the expiring one.
  ASSERT_EQ(FResponse->Cookies()->Count(), 2);
  // The expiring SID cookie is the second entry, with an empty value.
  const TIdCookie* LExpired = FResponse->Cookies()->GetCookie(1);
  EXPECT_EQ(LExpired->CookieName(), u"SID");
  EXPECT_EQ(LExpired->Value(), u"");
  // Expiry is seven days before the response's Date, which here was stamped at about now.
  EXPECT_NEAR(LExpired->Expires(), Now() - 7, 5 * Id_Second);

  // A second close finds no session and ends nothing more.
  FResponse->SetDate(EncodeDate(2024, 1, 10));
  FResponse->CloseSession();
  EXPECT_EQ(LEnds, 1);
  // With no session left, nothing more is ended, yet the SID cookie is still written to expire
  // seven days before the new Date.
  EXPECT_EQ(FResponse->Cookies()->GetCookie(1)->Expires(), EncodeDate(2024, 1, 3));
}

// A client I/O handler on a real loopback connection; the test reads the accepted end.
class LoopbackPeer {
 public:
  LoopbackPeer() {
    // The zeroed address has port 0, so bind lets the system pick a free loopback port, and
    // getsockname reads it back.
    FListener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in LAddr{};
    LAddr.sin_family = AF_INET;
    LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t LLen = sizeof(LAddr);
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&LAddr), LLen) != 0 ||
        ::listen(FListener, 1) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&LAddr), &LLen) != 0) {
      // Any failure to set up the listener ends the test with an exception.
      throw EIdException(u"listen failed");
    }
    FClient.reset(CreateComponent<TIdIOHandlerStack>(nullptr));
    FClient->SetHost(u"127.0.0.1");
    FClient->SetPort(ntohs(LAddr.sin_port));
    // Open connects the client to the listener.
    FClient->Open();
    // The connection already waits in the backlog of 1 once Open returns, so accept returns at
    // once.
    FAccepted = ::accept(FListener, nullptr, nullptr);
  }
  ~LoopbackPeer() {
    // The client is closed first, so the accepted end sees the connection end before its
    // descriptors are closed.
    FClient.reset();
    if (FAccepted >= 0) ::close(FAccepted);
    ::close(FListener);
  }
  TIdIOHandlerStack* Client() const { return FClient.get(); }

  // Everything until the other end closes, or until the deadline.
  std::string ReadUntilClosed(std::chrono::milliseconds ADeadline) {
    std::string LResult;
    const auto LEnd = std::chrono::steady_clock::now() + ADeadline;
    char LBuffer[65536];
    // Polling in 100 ms steps lets the loop check the deadline even when no data arrives.
    while (std::chrono::steady_clock::now() < LEnd) {
      pollfd p{FAccepted, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(FAccepted, LBuffer, sizeof(LBuffer), 0);
      // recv returns 0 when the other end has closed, and a negative value on error; either ends
      // the read.
      if (n <= 0) break;
      LResult.append(LBuffer, static_cast<std::size_t>(n));
    }
    return LResult;
  }

 private:
  int FListener = -1;
  int FAccepted = -1;
  TComponentPtr<TIdIOHandlerStack> FClient;
};

TEST(ResponseLoopbackTest, ServeFileSendsTheWholeFileOverASocket) {
  // Just over 3 MiB, with a byte pattern that changes from position to position, so lost,
  // reordered or repeated bytes change the received body.
  std::string LContent(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < LContent.size(); ++i) LContent[i] = static_cast<char>(i * 31 + 7);
  const TempFile LFile("big.bin", LContent);

  LoopbackPeer LPeer;
  const auto LServerOwned = CreateComponent<TTestServer>(nullptr);
  TTestServer& LServer = *LServerOwned;
  // The response writes through a real TCP connection whose I/O handler is the loopback client.
  TComponentPtr<TIdTCPConnection> LConnection(CreateComponent<TIdTCPConnection>(nullptr));
  LConnection->SetIOHandler(LPeer.Client());
  auto LRequest = CreateHeaderInfo<TIdHTTPRequestInfo>(&LServer);
  auto LResponse =
      CreateHeaderInfo<TIdHTTPResponseInfo>(&LServer, LRequest.get(), LConnection.get());
  LResponse->SetCloseConnection(true);

  std::string LReceived;
  // Reading runs on its own thread, so the socket buffers keep draining; otherwise a large write
  // could block with no one reading.
  std::thread LReader([&] { LReceived = LPeer.ReadUntilClosed(std::chrono::seconds(20)); });
  std::int64_t LSent = 0;
  try {
    LSent = LResponse->ServeFile(nullptr, LFile.Path());
  } catch (...) {
    LConnection->Disconnect(false);
    LReader.join();
    throw;
  }
  // Disconnecting ends the stream, so ReadUntilClosed returns before its deadline.
  LConnection->Disconnect(false);
  LReader.join();
  // The handler belongs to LPeer, so the connection drops its pointer before either is destroyed.
  LConnection->SetIOHandler(nullptr);

  // ServeFile returns the number of body bytes sent, which must equal the file's size.
  EXPECT_EQ(LSent, static_cast<std::int64_t>(LContent.size()));
  const auto LHeaderEnd = LReceived.find("\r\n\r\n");
  ASSERT_NE(LHeaderEnd, std::string::npos);
  const std::string LHeader = LReceived.substr(0, LHeaderEnd);
  EXPECT_NE(LHeader.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  EXPECT_NE(LHeader.find("Content-Length: " + std::to_string(LContent.size())), std::string::npos);
  // Everything after the blank line that ends the header must equal the file's bytes exactly.
  EXPECT_TRUE(LReceived.compare(LHeaderEnd + 4, std::string::npos, LContent) == 0)
      << "body of " << LReceived.size() - LHeaderEnd - 4 << " bytes";
}

}  // namespace
}  // namespace lanvex
