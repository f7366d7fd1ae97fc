/*
 * Tests the HTTP header records against header text: parsing raw lines into fields, building raw
 * lines from fields, defaults after creation, Assign, owner lookup and how dates cross time zones.
 * Each test makes a record with CreateHeaderInfo and fills either its raw header list or its
 * setters. It then calls ParseHeaders or BuildHeaders and checks the fields or the raw list.
 * ParsedRequest wraps the parse path for request records, and one parameterised suite drives
 * Content-Type, charset and Content-Length through a single table.
 */
#include "http/IdHTTPHeaderInfo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/IdGlobal.h"
#include "protocol/IdGlobalProtocols.h"
#include "tests/protocol/ScopedTimeZone.h"

namespace lanvex {
namespace {

// One second as a TDateTime fraction of a day. The date tests use multiples of it as tolerances;
// for example, 5 * Id_Second allows for the time that passes between reading Now() and parsing.
constexpr double Id_Second = 1.0 / Id_SecsPerDay;

// Builds an ownerless request record, loads ABlock as its raw header text and parses it, so the
// returned fields reflect only that block. CRLF separates header lines in the blocks below.
std::unique_ptr<TIdRequestHeaderInfo> ParsedRequest(const String& ABlock) {
  auto LRecord = CreateHeaderInfo<TIdRequestHeaderInfo>(nullptr);
  LRecord->RawHeaders()->SetText(ABlock);
  LRecord->ParseHeaders();
  return LRecord;
}

// Collects header names in list order, so a test can compare the exact sequence BuildHeaders wrote
// and not just the set of names.
std::vector<String> HeaderNames(const TIdHeaderList& AList) {
  std::vector<String> LResult;
  for (int i = 0; i < AList.Count(); ++i) LResult.push_back(AList.GetName(i));
  return LResult;
}

// One row of the parse table. A ContentLength of -1 stands for no usable Content-Length, and the
// test also checks that value against HasContentLength.
struct ParseCase {
  const char* Label;
  String Block;
  String ContentType;
  String CharSet;
  std::int64_t ContentLength;
};

// Lets gtest print a row's label in failure messages instead of the struct's raw bytes.
void PrintTo(const ParseCase& ACase, std::ostream* AOut) {
  *AOut << ACase.Label;
}

class IdHTTPHeaderInfoParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(IdHTTPHeaderInfoParse, ReadsContentTypeCharsetAndLength) {
  const ParseCase& c = GetParam();
  const auto LRecord = ParsedRequest(c.Block);
  EXPECT_EQ(LRecord->ContentType(), c.ContentType);
  EXPECT_EQ(LRecord->CharSet(), c.CharSet);
  EXPECT_EQ(LRecord->ContentLength(), c.ContentLength);
  // HasContentLength must agree with the number: a rejected value such as letters, a sign, two
  // numbers or an overflow leaves -1 and false.
  EXPECT_EQ(LRecord->HasContentLength(), c.ContentLength >= 0);
}

// A text type without a charset gets ISO-8859-1, an XML type (text/xml or a +xml suffix) gets
// us-ascii, and a non-text type gets none. Content-Length accepts only plain decimal digits, with
// blanks around them allowed. When Content-Length appears twice the first one wins, a line without
// a colon is skipped, and a folded continuation line joins the header above it.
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

// Units, start, end and instance length are read from Content-Range, and BuildHeaders writes the
// same text back; -1 marks a * part in either direction.
TEST(IdHTTPHeaderInfo, ContentRangeReadsAndWritesBack) {
  auto LResponse = CreateHeaderInfo<TIdResponseHeaderInfo>(nullptr);
  struct Case {
    String Value;
    std::int64_t Start, End, Instance;
  } LCases[] = {{u"bytes 0-499/1234", 0, 499, 1234},
                {u"bytes */1234", -1, -1, 1234},
                {u"bytes 5-9/*", 5, 9, -1}};
  // The same record is reused, so each parse must overwrite the range fields left by the previous
  // case.
  for (const Case& c : LCases) {
    LResponse->RawHeaders()->SetText(u"Content-Range: " + c.Value);
    LResponse->ParseHeaders();
    EXPECT_EQ(LResponse->ContentRangeUnits(), u"bytes");
    EXPECT_EQ(LResponse->ContentRangeStart(), c.Start);
    EXPECT_EQ(LResponse->ContentRangeEnd(), c.End);
    EXPECT_EQ(LResponse->ContentRangeInstanceLength(), c.Instance);
    LResponse->BuildHeaders();
    EXPECT_EQ(LResponse->RawHeaders()->GetValue(u"Content-Range"), c.Value);
  }
  // Text that fits no range form leaves both the range and the instance length unset.
  LResponse->RawHeaders()->SetText(u"Content-Range: nonsense");
  LResponse->ParseHeaders();
  EXPECT_FALSE(LResponse->HasContentRange());
  EXPECT_FALSE(LResponse->HasContentRangeInstance());
}

TEST(IdHTTPHeaderInfo, RangeHeaderReadsRangesAndWritesThemBack) {
  // The open-ended 200- keeps EndPos at -1 and the suffix form -50 carries only SuffixLength.
  // Range() rebuilds the header without the blanks after the commas.
  auto LRequest = ParsedRequest(u"Range: bytes=0-99, 200-, -50");
  TIdEntityRanges& LRanges = *LRequest->Ranges();
  ASSERT_EQ(LRanges.Count(), 3);
  EXPECT_EQ(LRanges.Ranges(0)->StartPos(), 0);
  EXPECT_EQ(LRanges.Ranges(0)->EndPos(), 99);
  EXPECT_EQ(LRanges.Ranges(1)->StartPos(), 200);
  EXPECT_EQ(LRanges.Ranges(1)->EndPos(), -1);
  EXPECT_EQ(LRanges.Ranges(2)->SuffixLength(), 50);
  EXPECT_EQ(LRequest->Range(), u"bytes=0-99,200-,-50");

  // A bare number with no unit is taken as bytes, and as a start position with an open end.
  LRequest = ParsedRequest(u"Range: 500");
  ASSERT_EQ(LRequest->Ranges()->Count(), 1);
  EXPECT_EQ(LRequest->Ranges()->Units(), u"bytes");
  EXPECT_EQ(LRequest->Ranges()->Ranges(0)->StartPos(), 500);
  EXPECT_EQ(LRequest->Ranges()->Ranges(0)->EndPos(), -1);

  // A non-numeric range still yields one entry, with StartPos -1, while the empty pieces between
  // commas yield none. Such an entry writes nothing back, so Range() comes out empty.
  LRequest = ParsedRequest(u"Range: items=x-y,,");
  EXPECT_EQ(LRequest->Ranges()->Units(), u"items");
  ASSERT_EQ(LRequest->Ranges()->Count(), 1);
  EXPECT_EQ(LRequest->Ranges()->Ranges(0)->StartPos(), -1);
  EXPECT_EQ(LRequest->Range(), u"");
}

TEST(IdHTTPHeaderInfo, DatesAndExpiresFollowTheirRules) {
  // Reading Now() before parsing bounds the relative Expires: 3600 seconds after the parse should
  // lie within 5 seconds of LBefore plus 3600 s.
  const TDateTime LBefore = Now();
  auto LRequest = ParsedRequest(u"Expires: 3600");
  EXPECT_NEAR(LRequest->Expires(), LBefore + 3600 * Id_Second, 5 * Id_Second);
  EXPECT_NEAR(LRequest->Date(), LBefore, 5 * Id_Second);  // no Date header: the time of parsing
  EXPECT_EQ(LRequest->LastModified(), 0);

  // Zero seconds means the record expires at once; a negative or non-numeric value leaves Expires
  // at 0.
  EXPECT_NEAR(ParsedRequest(u"Expires: 0")->Expires(), Now(), 5 * Id_Second);
  EXPECT_EQ(ParsedRequest(u"Expires: -5")->Expires(), 0);
  EXPECT_EQ(ParsedRequest(u"Expires: whenever")->Expires(), 0);

  // Dates arrive in GMT but are stored as local time, so the expected value goes through
  // UTCTimeToLocal. The tenth-of-a-second tolerance only absorbs floating-point rounding.
  const TDateTime LLocal = UTCTimeToLocal(EncodeDateTime(1994, 11, 6, 8, 49, 37, 0));
  LRequest = ParsedRequest(
      u"Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_NEAR(LRequest->Date(), LLocal, Id_Second / 10);
  EXPECT_NEAR(LRequest->LastModified(), LLocal, Id_Second / 10);
  // A Date header that cannot be parsed yields 0, unlike a missing Date, which yields the time of
  // parsing.
  EXPECT_EQ(ParsedRequest(u"Date: not a date")->Date(), 0);
}

// BuildHeaders writes headers in its own order whatever the setter order was. Custom headers keep
// their insertion order and sit between Transfer-Encoding and Content-Range.
TEST(IdHTTPHeaderInfo, ResponseHeadersAreBuiltInTheirFixedOrder) {
  auto LResponse = CreateHeaderInfo<TIdResponseHeaderInfo>(nullptr);
  const TDateTime LWhen = EncodeDateTime(2024, 3, 1, 12, 0, 0, 0);
  LResponse->SetLastModified(LWhen);
  LResponse->SetAcceptRanges(u"bytes");
  LResponse->SetAcceptPatch(u"text/plain");
  LResponse->SetContentRangeStart(0);
  LResponse->SetContentRangeEnd(9);
  LResponse->CustomHeaders()->Add(u"X-Two: 2");
  LResponse->CustomHeaders()->Add(u"X-One: 1");
  LResponse->SetTransferEncoding(u"chunked");
  LResponse->SetPragma(u"no-cache");
  LResponse->SetExpires(LWhen);
  LResponse->SetETag(u"\"abc\"");
  LResponse->SetDate(LWhen);
  LResponse->SetCacheControl(u"no-store");
  LResponse->SetContentLength(10);
  LResponse->SetContentType(u"text/html");
  LResponse->SetContentLanguage(u"en");
  LResponse->SetContentEncoding(u"gzip");
  LResponse->SetContentDisposition(u"inline");
  LResponse->SetContentVersion(u"1");
  LResponse->SetConnection(u"close");
  LResponse->BuildHeaders();

  const std::vector<String> LExpected = {u"Connection",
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
  const TIdHeaderList& LRaw = *LResponse->RawHeaders();
  EXPECT_EQ(HeaderNames(LRaw), LExpected);
  // A text type with no charset set gets ISO-8859-1 appended when built.
  EXPECT_EQ(LRaw.GetValue(u"Content-Type"), u"text/html; charset=ISO-8859-1");
  // Date goes through the local-to-GMT formatter, while Last-Modified is formatted as given; the
  // later time-zone test shows where the two differ.
  EXPECT_EQ(LRaw.GetValue(u"Date"), FormatHttpDateLocal(LWhen));
  EXPECT_EQ(LRaw.GetValue(u"Last-Modified"), FormatHttpDate(LWhen));
  // Only start and end were set, so the unknown instance length is written as *.
  EXPECT_EQ(LRaw.GetValue(u"Content-Range"), u"bytes 0-9/*");

  // Lines added by hand are dropped; a record without a date writes no Date line.
  LResponse->Clear();
  LResponse->RawHeaders()->Add(u"X-Lost: 1");
  LResponse->BuildHeaders();
  EXPECT_EQ(LRaw.IndexOfName(u"X-Lost"), -1);
  EXPECT_EQ(LRaw.IndexOfName(u"Date"), -1);
}

// The defaults are already present right after CreateHeaderInfo, with no explicit Clear call;
// ContentLength starts at -1 and the range units at bytes.
TEST(IdHTTPHeaderInfo, ClearAfterConstructionSetsTheDefaults) {
  const auto LRequest = CreateHeaderInfo<TIdRequestHeaderInfo>(nullptr);
  EXPECT_EQ(LRequest->Accept(), TIdRequestHeaderInfo::Id_DefaultAccept);
  EXPECT_EQ(LRequest->UserAgent(), u"Mozilla/3.0 (compatible; Lanvex Library)");
  EXPECT_EQ(LRequest->ContentLength(), -1);
  EXPECT_FALSE(LRequest->HasContentLength());
  EXPECT_EQ(LRequest->Ranges()->Units(), u"bytes");

  // Parsing overwrites the defaults, also with empty values.
  const auto LParsed = ParsedRequest(u"Host: example");
  EXPECT_EQ(LParsed->Accept(), u"");
  EXPECT_EQ(LParsed->UserAgent(), u"");
  // Host is the only field the block supplies.
  EXPECT_EQ(LParsed->Host(), u"example");
}

// OwnerComponent walks up the owners, through a nested header record, a collection's owner or an
// item's collection, until it reaches a component or runs out and returns nullptr.
TEST(IdHTTPHeaderInfo, OwnerComponentIsFoundThroughRecordsCollectionsAndItems) {
  TComponentPtr<TComponent> LComponent = CreateComponent<TComponent>(nullptr);
  auto LOuter = CreateHeaderInfo<TIdEntityHeaderInfo>(LComponent.get());
  auto LInner = CreateHeaderInfo<TIdEntityHeaderInfo>(LOuter.get());
  EXPECT_EQ(LInner->OwnerComponent(), LComponent.get());

  // The collection is owned by the component, and the lambda is the factory Add uses to make plain
  // items.
  TCollection LCollection(LComponent.get(),
                          [](TCollection* AOwner) { return new TCollectionItem(AOwner); });
  TCollectionItem* LItem = LCollection.Add();
  EXPECT_EQ(CreateHeaderInfo<TIdEntityHeaderInfo>(&LCollection)->OwnerComponent(),
            LComponent.get());
  EXPECT_EQ(CreateHeaderInfo<TIdEntityHeaderInfo>(LItem)->OwnerComponent(), LComponent.get());

  // A collection with no owner ends the walk without finding a component.
  TCollection LUnowned(nullptr, [](TCollection* AOwner) { return new TCollectionItem(AOwner); });
  EXPECT_EQ(CreateHeaderInfo<TIdEntityHeaderInfo>(LUnowned.Add())->OwnerComponent(), nullptr);
  EXPECT_EQ(CreateHeaderInfo<TIdEntityHeaderInfo>(nullptr)->OwnerComponent(), nullptr);
}

// While the owner is loading, SetContentType keeps the charset already set and ignores the one
// inside the value. After EndLoading, a text type again resets the charset to the default.
TEST(IdHTTPHeaderInfo, ContentTypeKeepsCharsetWhileOwnerLoads) {
  TComponentPtr<TComponent> LOwner = CreateComponent<TComponent>(nullptr);
  auto LRecord = CreateHeaderInfo<TIdEntityHeaderInfo>(LOwner.get());
  EXPECT_EQ(LRecord->OwnerComponent(), LOwner.get());
  LRecord->SetCharSet(u"koi8-r");
  LOwner->BeginLoading();
  LRecord->SetContentType(u"text/plain; charset=utf-8");
  EXPECT_EQ(LRecord->ContentType(), u"text/plain");
  EXPECT_EQ(LRecord->CharSet(), u"koi8-r");
  LOwner->EndLoading();
  LRecord->SetContentType(u"text/plain");
  EXPECT_EQ(LRecord->CharSet(), u"ISO-8859-1");
  LRecord->SetContentType(u"application/octet-stream");
  EXPECT_EQ(LRecord->CharSet(), u"ISO-8859-1");  // no charset given: the old one stays
  // An empty type clears the charset as well.
  LRecord->SetContentType(String());
  EXPECT_EQ(LRecord->CharSet(), u"");
}

// Assign copies credentials, ranges, the length with its flag, raw headers and custom headers from
// another request record.
TEST(IdHTTPHeaderInfo, AssignCopiesRequestAndEntityFields) {
  auto LSource = ParsedRequest(u"Range: bytes=1-2\r\nContent-Length: 5\r\nX-Custom: y");
  LSource->SetUsername(u"u");
  LSource->CustomHeaders()->Add(u"X-Extra: 1");
  auto LTarget = CreateHeaderInfo<TIdRequestHeaderInfo>(nullptr);
  LTarget->Assign(LSource.get());
  EXPECT_EQ(LTarget->Username(), u"u");
  EXPECT_EQ(LTarget->Range(), u"bytes=1-2");
  EXPECT_EQ(LTarget->ContentLength(), 5);
  EXPECT_TRUE(LTarget->HasContentLength());
  EXPECT_EQ(LTarget->RawHeaders()->GetValue(u"X-Custom"), u"y");
  EXPECT_EQ(LTarget->CustomHeaders()->Count(), 1);

  // A source that never made its on-demand lists empties the target's.
  const auto LFresh = CreateHeaderInfo<TIdRequestHeaderInfo>(nullptr);
  // Username and the range text are cleared too, not kept from the earlier assignment.
  LTarget->Assign(LFresh.get());
  EXPECT_EQ(LTarget->CustomHeaders()->Count(), 0);
  EXPECT_EQ(LTarget->Ranges()->Count(), 0);
  EXPECT_EQ(LTarget->Range(), u"");
  EXPECT_EQ(LTarget->Username(), u"");

  TStringList LOther;
  // A string list cannot take a header record, so its Assign raises EConvertError.
  EXPECT_THROW(LOther.Assign(LSource.get()), EConvertError);
}

// With BasicAuthentication set and credentials given, BuildHeaders creates an Authentication
// object and writes an Authorization line. The method override and the host go out as headers of
// their own.
TEST(IdHTTPHeaderInfo, OutgoingRequestCarriesBasicCredentials) {
  auto LRequest = CreateHeaderInfo<TIdRequestHeaderInfo>(nullptr);
  LRequest->SetHost(u"h");
  LRequest->SetUsername(u"user");
  LRequest->SetPassword(u"pass");
  LRequest->SetBasicAuthentication(true);
  LRequest->SetMethodOverride(u"DELETE");
  LRequest->BuildHeaders();
  const TIdHeaderList& LRaw = *LRequest->RawHeaders();
  EXPECT_EQ(LRaw.GetValue(u"Authorization"), u"Basic dXNlcjpwYXNz");
  EXPECT_NE(LRequest->Authentication(), nullptr);
  EXPECT_EQ(LRaw.GetValue(u"X-HTTP-Method-Override"), u"DELETE");
  EXPECT_EQ(LRaw.GetValue(u"Host"), u"h");
}

// The fields hold local time and the headers GMT; only a zone away from UTC (here 2 h 30 min
// east, no daylight saving) tells the two apart. Last-Modified of the response record is the
// one header written from the field as if it were GMT.
TEST(IdHTTPHeaderInfo, DateFieldsAreLocalAndHeadersGMTAwayFromUTC) {
  const testing::ScopedTimeZone LZone("LVX-02:30");
  // 08:49:37 GMT plus 2 h 30 min gives 11:19:37 local time, the value each parsed date field
  // should hold.
  const TDateTime LLocal = EncodeDateTime(1994, 11, 6, 11, 19, 37, 0);
  auto LRequest = ParsedRequest(
      u"Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      u"Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      u"Expires: Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_NEAR(LRequest->Date(), LLocal, Id_Second / 10);
  EXPECT_NEAR(LRequest->LastModified(), LLocal, Id_Second / 10);
  EXPECT_NEAR(LRequest->Expires(), LLocal, Id_Second / 10);
  // A date with its own offset is taken at that offset.
  EXPECT_NEAR(ParsedRequest(u"Date: Sun, 06 Nov 1994 10:49:37 +0200")->Date(), LLocal,
              Id_Second / 10);

  auto LResponse = CreateHeaderInfo<TIdResponseHeaderInfo>(nullptr);
  // 14:30 local time is 12:00 GMT, which Date and Expires carry, while Last-Modified keeps 14:30
  // unchanged.
  const TDateTime LWhen = EncodeDateTime(2024, 3, 1, 14, 30, 0, 0);
  LResponse->SetDate(LWhen);
  LResponse->SetExpires(LWhen);
  LResponse->SetLastModified(LWhen);
  LResponse->BuildHeaders();
  EXPECT_EQ(LResponse->RawHeaders()->GetValue(u"Date"), u"Fri, 01 Mar 2024 12:00:00 GMT");
  EXPECT_EQ(LResponse->RawHeaders()->GetValue(u"Expires"), u"Fri, 01 Mar 2024 12:00:00 GMT");
  EXPECT_EQ(LResponse->RawHeaders()->GetValue(u"Last-Modified"), u"Fri, 01 Mar 2024 14:30:00 GMT");

  // A request record sends its LastModified as If-Modified-Since, converted to GMT the way Date
  // is.
  auto LOutgoing = CreateHeaderInfo<TIdRequestHeaderInfo>(nullptr);
  LOutgoing->SetLastModified(LWhen);
  LOutgoing->BuildHeaders();
  EXPECT_EQ(LOutgoing->RawHeaders()->GetValue(u"If-Modified-Since"),
            u"Fri, 01 Mar 2024 12:00:00 GMT");
}

}  // namespace
}  // namespace lanvex
