#include "http/IdHTTPHeaderInfo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "io/IdGlobal.h"
#include "protocol/IdGlobalProtocols.h"
#include "tests/protocol/ScopedTimeZone.h"

namespace lanvex {
namespace {

constexpr double kSecond = 1.0 / SecsPerDay;

std::unique_ptr<TIdRequestHeaderInfo> ParsedRequest(const String& ABlock) {
  auto record = CreateHeaderInfo<TIdRequestHeaderInfo>(nullptr);
  record->RawHeaders()->SetText(ABlock);
  record->ParseHeaders();
  return record;
}

std::vector<String> HeaderNames(const TIdHeaderList& AList) {
  std::vector<String> result;
  for (int i = 0; i < AList.Count(); ++i) result.push_back(AList.GetName(i));
  return result;
}

struct ParseCase {
  const char* Label;
  String Block;
  String ContentType;
  String CharSet;
  std::int64_t ContentLength;
};

void PrintTo(const ParseCase& ACase, std::ostream* AOut) {
  *AOut << ACase.Label;
}

class IdHTTPHeaderInfoParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(IdHTTPHeaderInfoParse, ReadsContentTypeCharsetAndLength) {
  const ParseCase& c = GetParam();
  const auto record = ParsedRequest(c.Block);
  EXPECT_EQ(record->ContentType(), c.ContentType);
  EXPECT_EQ(record->CharSet(), c.CharSet);
  EXPECT_EQ(record->ContentLength(), c.ContentLength);
  EXPECT_EQ(record->HasContentLength(), c.ContentLength >= 0);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, IdHTTPHeaderInfoParse,
    ::testing::Values(
        ParseCase{"text_default_charset", u"Content-Type: text/plain", u"text/plain", u"ISO-8859-1",
                  -1},
        ParseCase{"xml_is_ascii", u"Content-Type: text/xml", u"text/xml", u"us-ascii", -1},
        ParseCase{"plus_xml_is_ascii", u"Content-Type: text/foo+xml", u"text/foo+xml", u"us-ascii",
                  -1},
        ParseCase{"non_text_no_charset", u"Content-Type: application/json", u"application/json",
                  u"", -1},
        ParseCase{"explicit_charset", u"Content-Type: text/html; charset=utf-8", u"text/html",
                  u"utf-8", -1},
        ParseCase{"zero_length", u"Content-Length: 0", u"", u"", 0},
        ParseCase{"blanks_around_digits", u"Content-Length:   42  ", u"", u"", 42},
        ParseCase{"letters", u"Content-Length: abc", u"", u"", -1},
        ParseCase{"hexadecimal", u"Content-Length: 0x10", u"", u"", -1},
        ParseCase{"dollar_hex", u"Content-Length: $10", u"", u"", -1},
        ParseCase{"plus_sign", u"Content-Length: +5", u"", u"", -1},
        ParseCase{"minus_sign", u"Content-Length: -5", u"", u"", -1},
        ParseCase{"two_numbers", u"Content-Length: 1 2", u"", u"", -1},
        ParseCase{"overflow", u"Content-Length: 99999999999999999999", u"", u"", -1},
        ParseCase{"first_of_two_wins", u"Content-Length: 7\r\nContent-Length: 9", u"", u"", 7},
        ParseCase{"line_without_colon", u"garbage line\r\nContent-Length: 3", u"", u"", 3},
        ParseCase{"folded_type", u"Content-Type: text/html;\r\n charset=utf-8", u"text/html",
                  u"utf-8", -1},
        ParseCase{"empty_block", u"", u"", u"", -1}));

TEST(IdHTTPHeaderInfo, ContentRangeReadsAndWritesBack) {
  auto response = CreateHeaderInfo<TIdResponseHeaderInfo>(nullptr);
  struct Case {
    String Value;
    std::int64_t Start, End, Instance;
  } cases[] = {{u"bytes 0-499/1234", 0, 499, 1234},
               {u"bytes */1234", -1, -1, 1234},
               {u"bytes 5-9/*", 5, 9, -1}};
  for (const Case& c : cases) {
    response->RawHeaders()->SetText(u"Content-Range: " + c.Value);
    response->ParseHeaders();
    EXPECT_EQ(response->ContentRangeUnits(), u"bytes");
    EXPECT_EQ(response->ContentRangeStart(), c.Start);
    EXPECT_EQ(response->ContentRangeEnd(), c.End);
    EXPECT_EQ(response->ContentRangeInstanceLength(), c.Instance);
    response->BuildHeaders();
    EXPECT_EQ(response->RawHeaders()->GetValue(u"Content-Range"), c.Value);
  }
  response->RawHeaders()->SetText(u"Content-Range: nonsense");
  response->ParseHeaders();
  EXPECT_FALSE(response->HasContentRange());
  EXPECT_FALSE(response->HasContentRangeInstance());
}

TEST(IdHTTPHeaderInfo, RangeHeaderReadsRangesAndWritesThemBack) {
  auto request = ParsedRequest(u"Range: bytes=0-99, 200-, -50");
  TIdEntityRanges& ranges = *request->Ranges();
  ASSERT_EQ(ranges.Count(), 3);
  EXPECT_EQ(ranges.Ranges(0)->StartPos(), 0);
  EXPECT_EQ(ranges.Ranges(0)->EndPos(), 99);
  EXPECT_EQ(ranges.Ranges(1)->StartPos(), 200);
  EXPECT_EQ(ranges.Ranges(1)->EndPos(), -1);
  EXPECT_EQ(ranges.Ranges(2)->SuffixLength(), 50);
  EXPECT_EQ(request->Range(), u"bytes=0-99,200-,-50");

  request = ParsedRequest(u"Range: 500");
  ASSERT_EQ(request->Ranges()->Count(), 1);
  EXPECT_EQ(request->Ranges()->Units(), u"bytes");
  EXPECT_EQ(request->Ranges()->Ranges(0)->StartPos(), 500);
  EXPECT_EQ(request->Ranges()->Ranges(0)->EndPos(), -1);

  request = ParsedRequest(u"Range: items=x-y,,");
  EXPECT_EQ(request->Ranges()->Units(), u"items");
  ASSERT_EQ(request->Ranges()->Count(), 1);
  EXPECT_EQ(request->Ranges()->Ranges(0)->StartPos(), -1);
  EXPECT_EQ(request->Range(), u"");
}

TEST(IdHTTPHeaderInfo, DatesAndExpiresFollowTheirRules) {
  const TDateTime before = Now();
  auto request = ParsedRequest(u"Expires: 3600");
  EXPECT_NEAR(request->Expires(), before + 3600 * kSecond, 5 * kSecond);
  EXPECT_NEAR(request->Date(), before, 5 * kSecond);  // no Date header: the time of parsing
  EXPECT_EQ(request->LastModified(), 0);

  EXPECT_NEAR(ParsedRequest(u"Expires: 0")->Expires(), Now(), 5 * kSecond);
  EXPECT_EQ(ParsedRequest(u"Expires: -5")->Expires(), 0);
  EXPECT_EQ(ParsedRequest(u"Expires: whenever")->Expires(), 0);

  const TDateTime local = UTCTimeToLocal(EncodeDateTime(1994, 11, 6, 8, 49, 37, 0));
  request = ParsedRequest(
      u"Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_NEAR(request->Date(), local, kSecond / 10);
  EXPECT_NEAR(request->LastModified(), local, kSecond / 10);
  EXPECT_EQ(ParsedRequest(u"Date: not a date")->Date(), 0);
}

TEST(IdHTTPHeaderInfo, ResponseHeadersAreBuiltInTheirFixedOrder) {
  auto response = CreateHeaderInfo<TIdResponseHeaderInfo>(nullptr);
  const TDateTime when = EncodeDateTime(2024, 3, 1, 12, 0, 0, 0);
  response->SetLastModified(when);
  response->SetAcceptRanges(u"bytes");
  response->SetAcceptPatch(u"text/plain");
  response->SetContentRangeStart(0);
  response->SetContentRangeEnd(9);
  response->CustomHeaders()->Add(u"X-Two: 2");
  response->CustomHeaders()->Add(u"X-One: 1");
  response->SetTransferEncoding(u"chunked");
  response->SetPragma(u"no-cache");
  response->SetExpires(when);
  response->SetETag(u"\"abc\"");
  response->SetDate(when);
  response->SetCacheControl(u"no-store");
  response->SetContentLength(10);
  response->SetContentType(u"text/html");
  response->SetContentLanguage(u"en");
  response->SetContentEncoding(u"gzip");
  response->SetContentDisposition(u"inline");
  response->SetContentVersion(u"1");
  response->SetConnection(u"close");
  response->BuildHeaders();

  const std::vector<String> expected = {u"Connection",
                                        u"Content-Version",
                                        u"Content-Disposition",
                                        u"Content-Encoding",
                                        u"Content-Language",
                                        u"Content-Type",
                                        u"Content-Length",
                                        u"Cache-control",
                                        u"Date",
                                        u"ETag",
                                        u"Expires",
                                        u"Pragma",
                                        u"Transfer-Encoding",
                                        u"X-Two",
                                        u"X-One",
                                        u"Content-Range",
                                        u"Accept-Patch",
                                        u"Accept-Ranges",
                                        u"Last-Modified"};
  const TIdHeaderList& raw = *response->RawHeaders();
  EXPECT_EQ(HeaderNames(raw), expected);
  EXPECT_EQ(raw.GetValue(u"Content-Type"), u"text/html; charset=ISO-8859-1");
  EXPECT_EQ(raw.GetValue(u"Date"), FormatHttpDateLocal(when));
  EXPECT_EQ(raw.GetValue(u"Last-Modified"), FormatHttpDate(when));
  EXPECT_EQ(raw.GetValue(u"Content-Range"), u"bytes 0-9/*");

  // Lines added by hand are dropped; a record without a date writes no Date line.
  response->Clear();
  response->RawHeaders()->Add(u"X-Lost: 1");
  response->BuildHeaders();
  EXPECT_EQ(raw.IndexOfName(u"X-Lost"), -1);
  EXPECT_EQ(raw.IndexOfName(u"Date"), -1);
}

TEST(IdHTTPHeaderInfo, ClearAfterConstructionSetsTheDefaults) {
  const auto request = CreateHeaderInfo<TIdRequestHeaderInfo>(nullptr);
  EXPECT_EQ(request->Accept(), TIdRequestHeaderInfo::DefaultAccept);
  EXPECT_EQ(request->UserAgent(), u"Mozilla/3.0 (compatible; Lanvex Library)");
  EXPECT_EQ(request->ContentLength(), -1);
  EXPECT_FALSE(request->HasContentLength());
  EXPECT_EQ(request->Ranges()->Units(), u"bytes");

  // Parsing overwrites the defaults, also with empty values.
  const auto parsed = ParsedRequest(u"Host: example");
  EXPECT_EQ(parsed->Accept(), u"");
  EXPECT_EQ(parsed->UserAgent(), u"");
  EXPECT_EQ(parsed->Host(), u"example");
}

TEST(IdHTTPHeaderInfo, ContentTypeKeepsCharsetWhileOwnerLoads) {
  TComponentPtr<TComponent> owner = CreateComponent<TComponent>(nullptr);
  auto record = CreateHeaderInfo<TIdEntityHeaderInfo>(owner.get());
  EXPECT_EQ(record->OwnerComponent(), owner.get());
  record->SetCharSet(u"koi8-r");
  owner->BeginLoading();
  record->SetContentType(u"text/plain; charset=utf-8");
  EXPECT_EQ(record->ContentType(), u"text/plain");
  EXPECT_EQ(record->CharSet(), u"koi8-r");
  owner->EndLoading();
  record->SetContentType(u"text/plain");
  EXPECT_EQ(record->CharSet(), u"ISO-8859-1");
  record->SetContentType(u"application/octet-stream");
  EXPECT_EQ(record->CharSet(), u"ISO-8859-1");  // no charset given: the old one stays
  record->SetContentType(String());
  EXPECT_EQ(record->CharSet(), u"");
}

TEST(IdHTTPHeaderInfo, AssignCopiesRequestAndEntityFields) {
  auto source = ParsedRequest(u"Range: bytes=1-2\r\nContent-Length: 5\r\nX-Custom: y");
  source->SetUsername(u"u");
  source->CustomHeaders()->Add(u"X-Extra: 1");
  auto target = CreateHeaderInfo<TIdRequestHeaderInfo>(nullptr);
  target->Assign(source.get());
  EXPECT_EQ(target->Username(), u"u");
  EXPECT_EQ(target->Range(), u"bytes=1-2");
  EXPECT_EQ(target->ContentLength(), 5);
  EXPECT_TRUE(target->HasContentLength());
  EXPECT_EQ(target->RawHeaders()->GetValue(u"X-Custom"), u"y");
  EXPECT_EQ(target->CustomHeaders()->Count(), 1);

  TStringList other;
  EXPECT_THROW(other.Assign(source.get()), EConvertError);
}

TEST(IdHTTPHeaderInfo, OutgoingRequestCarriesBasicCredentials) {
  auto request = CreateHeaderInfo<TIdRequestHeaderInfo>(nullptr);
  request->SetHost(u"h");
  request->SetUsername(u"user");
  request->SetPassword(u"pass");
  request->SetBasicAuthentication(true);
  request->SetMethodOverride(u"DELETE");
  request->BuildHeaders();
  const TIdHeaderList& raw = *request->RawHeaders();
  EXPECT_EQ(raw.GetValue(u"Authorization"), u"Basic dXNlcjpwYXNz");
  EXPECT_NE(request->Authentication(), nullptr);
  EXPECT_EQ(raw.GetValue(u"X-HTTP-Method-Override"), u"DELETE");
  EXPECT_EQ(raw.GetValue(u"Host"), u"h");
}

// The fields hold local time and the headers GMT; only a zone away from UTC (here 2 h 30 min
// east, no daylight saving) tells the two apart. Last-Modified of the response record is the
// one header written from the field as if it were GMT.
TEST(IdHTTPHeaderInfo, DateFieldsAreLocalAndHeadersGMTAwayFromUTC) {
  const testing::ScopedTimeZone LZone("LVX-02:30");
  const TDateTime LLocal = EncodeDateTime(1994, 11, 6, 11, 19, 37, 0);
  auto LRequest = ParsedRequest(
      u"Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      u"Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      u"Expires: Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_NEAR(LRequest->Date(), LLocal, kSecond / 10);
  EXPECT_NEAR(LRequest->LastModified(), LLocal, kSecond / 10);
  EXPECT_NEAR(LRequest->Expires(), LLocal, kSecond / 10);
  // A date with its own offset is taken at that offset.
  EXPECT_NEAR(ParsedRequest(u"Date: Sun, 06 Nov 1994 10:49:37 +0200")->Date(), LLocal,
              kSecond / 10);

  auto LResponse = CreateHeaderInfo<TIdResponseHeaderInfo>(nullptr);
  const TDateTime LWhen = EncodeDateTime(2024, 3, 1, 14, 30, 0, 0);
  LResponse->SetDate(LWhen);
  LResponse->SetExpires(LWhen);
  LResponse->SetLastModified(LWhen);
  LResponse->BuildHeaders();
  EXPECT_EQ(LResponse->RawHeaders()->GetValue(u"Date"), u"Fri, 01 Mar 2024 12:00:00 GMT");
  EXPECT_EQ(LResponse->RawHeaders()->GetValue(u"Expires"), u"Fri, 01 Mar 2024 12:00:00 GMT");
  EXPECT_EQ(LResponse->RawHeaders()->GetValue(u"Last-Modified"), u"Fri, 01 Mar 2024 14:30:00 GMT");

  auto LOutgoing = CreateHeaderInfo<TIdRequestHeaderInfo>(nullptr);
  LOutgoing->SetLastModified(LWhen);
  LOutgoing->BuildHeaders();
  EXPECT_EQ(LOutgoing->RawHeaders()->GetValue(u"If-Modified-Since"),
            u"Fri, 01 Mar 2024 12:00:00 GMT");
}

}  // namespace
}  // namespace lanvex
