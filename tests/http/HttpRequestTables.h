// The malformed and hostile requests of the HTTP tests, shared by the test over real sockets
// and the one that feeds them to the request loop split into pieces.
#pragma once

#include <string>
#include <vector>

#include "http/IdCustomHTTPServer.h"

namespace lanvex::testing {

// One table case: Bytes go to the server exactly as built, Label names the case in test output,
// and the other fields give the outcome the server must produce for those bytes.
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

// AHeaders is inserted before the blank line that ends the header block, so each of its lines must
// carry its own CR LF; Get("/a?x=1") gives "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n".
inline std::string Get(const std::string& ATarget, const std::string& AHeaders = std::string()) {
  return "GET " + ATarget + " HTTP/1.1\r\nHost: h\r\n" + AHeaders + "\r\n";
}
// No framing header is added, so AHeaders alone decides whether and how ABody is framed; this lets
// cases send bad or conflicting Content-Length values.
inline std::string Post(const std::string& AHeaders, const std::string& ABody) {
  return "POST /p HTTP/1.1\r\nHost: h\r\n" + AHeaders + "\r\n" + ABody;
}
// AChunks is the body verbatim, so bad size lines and a missing final zero chunk reach the server
// as written.
inline std::string Chunked(const std::string& AChunks) {
  return Post("Transfer-Encoding: chunked\r\n", AChunks);
}
// Names are distinct, X-0 up to X-(ACount-1); for ACount 3 the result is "X-0: v\r\nX-1: v\r\nX-2:
// v\r\n", and ACount 0 or less gives an empty string.
inline std::string ManyHeaderLines(int ACount) {
  std::string LHeaders;
  for (int i = 0; i < ACount; ++i) LHeaders += "X-" + std::to_string(i) + ": v\r\n";
  return LHeaders;
}

inline const String Id_Closed = u"Connection Closed Gracefully.";

inline std::vector<TBadInput> BadInputs() {
  // The target alone is one byte longer than the default line limit, so the request line exceeds
  // it whatever surrounds it.
  const std::string LLongTarget = "/" + std::string(TIdIOHandler::Id_MaxLineLengthDefault, 'a');
  // One header line carrying 65536 value bytes; the case expects the line-limit failure rather
  // than a status.
  const std::string LBigCookie = "Cookie: c=" + std::string(64 * 1024, 'x') + "\r\n";
  // Each line is 5 + 15000 + 2 = 15007 bytes, so five of them make 75035 bytes, over 64 KiB
  // (65536) as a block while no single line is long.
  std::string LBigBlock;
  for (int i = 0; i < 5; ++i)
    LBigBlock += "X-" + std::to_string(i) + ": " + std::string(15000, 'v') + "\r\n";
  // Status 0 means the connection closes with no reply; ClientCloses is set only on the cases
  // whose announced body never fully arrives and defaults to false elsewhere.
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
      {"chunk size above 2^31, body cut short", Chunked("80000000\r\nhello"), 0, Id_Closed, true},
      {"chunk size above 2^63, body cut short", Chunked("8000000000000001\r\nhello"), 0, Id_Closed,
       true},
      {"chunk shorter than announced, then close", Chunked("a\r\nhello"), 0, Id_Closed, true},
      {"Content-Length negative, body sent", Post("Content-Length: -5\r\n", "hello"), 411, u""},
      {"Content-Length not a number, body sent", Post("Content-Length: 5x\r\n", "hello"), 411, u""},
      {"Content-Length given twice with two values",
       Post("Content-Length: 5\r\nContent-Length: 7\r\n", "hello"), 400, u""},
      {"Content-Length given twice with one value",
       Post("Content-Length: 5\r\nContent-Length: 5\r\n", "hello"), 200, u""},
      {"Content-Length larger than the bytes sent, then close",
       Post("Content-Length: 100\r\n", "hello"), 0, Id_Closed, true},
      {"Basic credentials not Base64", Get("/", "Authorization: Basic !!**\x01==\r\n"), 200, u""},
      {"Basic credentials without a colon", Get("/", "Authorization: Basic dXNlcg==\r\n"), 200,
       u""},
      {"a 64 KiB cookie header", Get("/", LBigCookie), 0, u"Max line length exceeded."},
      {"header block over 64 KiB in lines under the line limit", Get("/", LBigBlock), 431, u""},
      {"Expect with the body already sent",
       Post("Expect: 100-continue\r\nContent-Length: 5\r\n", "hello"), 200, u""},
  };
}

}  // namespace lanvex::testing
