/*
 * Unit tests of TIdHTTPRequestInfo on its own, built without a server or connection. They check
 * how DecodeParams splits, unescapes and charset-decodes query text into Params, how
 * IsVersionAtLeast orders versions, and the defaults and body ownership of a new request.
 */
#include "http/IdCustomHTTPServerRequest.h"

#include <gtest/gtest.h>

#include <vector>

namespace lanvex {
namespace {

// Copying into a vector lets EXPECT_EQ compare the whole list at once and print both sides on
// failure.
std::vector<String> Lines(const TStrings& AList) {
  std::vector<String> LResult;
  for (int i = 0; i < AList.Count(); ++i) LResult.push_back(AList[i]);
  return LResult;
}

// The cases show the order: splitting on & comes first, so a decoded %26 stays inside its piece; +
// becomes a space but a decoded %2B stays +; empty pieces are kept except a trailing one; bad
// escapes are dropped.
TEST(IdHTTPRequestInfo, DecodeParamsSplitsThenDecodesEachPiece) {
  struct Case {
    String Text;
    std::vector<String> Params;
  } LCases[] = {
      {u"a=1&b=2", {u"a=1", u"b=2"}},
      {u"a=1&&b=2", {u"a=1", u"", u"b=2"}},
      {u"a=1&", {u"a=1"}},
      {u"&a=1", {u"", u"a=1"}},
      {u"q=x+y%2Bz", {u"q=x y+z"}},
      {u"t=%26amp", {u"t=&amp"}},
      {u"bad=%zz%4", {u"bad="}},
      {u"", {}},
  };
  // One request serves every case, so each DecodeParams call must replace the previous list, and
  // UpdateCount 0 shows no update is left open.
  auto LRequest = CreateHeaderInfo<TIdHTTPRequestInfo>(nullptr);
  for (const Case& c : LCases) {
    LRequest->DecodeParams(c.Text);
    EXPECT_EQ(Lines(*LRequest->Params()), c.Params) << StringToUtf8(c.Text);
    EXPECT_EQ(LRequest->Params()->UpdateCount(), 0);
  }
  // The last case decoded empty text, so no value for a remains until the list is filled again.
  EXPECT_EQ(LRequest->Params()->Values(u"a"), u"");
  LRequest->DecodeParams(u"a=1&b=2");
  EXPECT_EQ(LRequest->Params()->Values(u"b"), u"2");
}

// The Content-Type charset picks the byte decoding: %C0 in windows-1251 is U+0410, while C3 A9 in
// UTF-8 is U+00E9.
TEST(IdHTTPRequestInfo, DecodeParamsUsesTheRequestCharset) {
  auto LRequest = CreateHeaderInfo<TIdHTTPRequestInfo>(nullptr);
  LRequest->SetContentType(u"application/x-www-form-urlencoded; charset=windows-1251");
  LRequest->DecodeParams(u"n=%C0");
  EXPECT_EQ(LRequest->Params()->Strings(0), u"n=\u0410");
  LRequest->SetContentType(u"application/x-www-form-urlencoded; charset=utf-8");
  LRequest->DecodeParams(u"a=%C3%A9");
  EXPECT_EQ(LRequest->Params()->Strings(0), u"a=\u00E9");
  // No charset: each byte is one character.
  LRequest->SetContentType(String());
  LRequest->DecodeParams(u"a=%C3%A9");
  EXPECT_EQ(LRequest->Params()->Strings(0), u"a=\u00C3\u00A9");
}

// Major is compared first and minor only on a tie, so 2.-1 counts as at least 1.1 while 0.9 and
// -1.-1 do not.
TEST(IdHTTPRequestInfo, IsVersionAtLeastComparesMajorThenMinor) {
  struct Case {
    int Major, Minor;
    bool AtLeast11;
  } LCases[] = {{1, 1, true},  {1, 5, true},  {2, 0, true},   {2, -1, true},
                {1, 0, false}, {0, 9, false}, {-1, -1, false}};
  auto LRequest = CreateHeaderInfo<TIdHTTPRequestInfo>(nullptr);
  for (const Case& c : LCases) {
    LRequest->SetVersionMajor(c.Major);
    LRequest->SetVersionMinor(c.Minor);
    EXPECT_EQ(LRequest->IsVersionAtLeast(1, 1), c.AtLeast11) << c.Major << "." << c.Minor;
  }
}

// ContentLength -1 with HasContentLength false marks the length as absent rather than zero; the
// destructor flag shows the request deletes the stream given to SetPostStream when it goes out of
// scope.
TEST(IdHTTPRequestInfo, StartsWithoutContentLengthAndFreesItsBody) {
  bool LFreed = false;
  struct TWatchedStream : TMemoryStream {
    bool* Freed;
    explicit TWatchedStream(bool* AFreed) : Freed(AFreed) {}
    ~TWatchedStream() override { *Freed = true; }
  };
  {
    auto LRequest = CreateHeaderInfo<TIdHTTPRequestInfo>(nullptr);
    EXPECT_EQ(LRequest->ContentLength(), -1);
    EXPECT_FALSE(LRequest->HasContentLength());
    EXPECT_EQ(LRequest->CommandType(), hcUnknown);
    EXPECT_EQ(LRequest->Cookies()->Count(), 0);
    LRequest->SetPostStream(new TWatchedStream(&LFreed));
  }
  EXPECT_TRUE(LFreed);
}

}  // namespace
}  // namespace lanvex
