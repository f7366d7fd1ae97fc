#include "http/IdCustomHTTPServerRequest.h"

#include <gtest/gtest.h>

#include <vector>

namespace lanvex {
namespace {

std::vector<String> Lines(const TStrings& AList) {
  std::vector<String> result;
  for (int i = 0; i < AList.Count(); ++i) result.push_back(AList[i]);
  return result;
}

TEST(IdHTTPRequestInfo, DecodeParamsSplitsThenDecodesEachPiece) {
  struct Case {
    String Text;
    std::vector<String> Params;
  } cases[] = {
      {u"a=1&b=2", {u"a=1", u"b=2"}},
      {u"a=1&&b=2", {u"a=1", u"", u"b=2"}},
      {u"a=1&", {u"a=1"}},
      {u"&a=1", {u"", u"a=1"}},
      {u"q=x+y%2Bz", {u"q=x y+z"}},
      {u"t=%26amp", {u"t=&amp"}},
      {u"bad=%zz%4", {u"bad="}},
      {u"", {}},
  };
  auto request = CreateHeaderInfo<TIdHTTPRequestInfo>(nullptr);
  for (const Case& c : cases) {
    request->DecodeParams(c.Text);
    EXPECT_EQ(Lines(*request->Params()), c.Params) << StringToUtf8(c.Text);
    EXPECT_EQ(request->Params()->UpdateCount(), 0);
  }
  EXPECT_EQ(request->Params()->Values(u"a"), u"");
  request->DecodeParams(u"a=1&b=2");
  EXPECT_EQ(request->Params()->Values(u"b"), u"2");
}

TEST(IdHTTPRequestInfo, DecodeParamsUsesTheRequestCharset) {
  auto request = CreateHeaderInfo<TIdHTTPRequestInfo>(nullptr);
  request->SetContentType(u"application/x-www-form-urlencoded; charset=windows-1251");
  request->DecodeParams(u"n=%C0");
  EXPECT_EQ(request->Params()->Strings(0), u"n=\u0410");
  request->SetContentType(u"application/x-www-form-urlencoded; charset=utf-8");
  request->DecodeParams(u"a=%C3%A9");
  EXPECT_EQ(request->Params()->Strings(0), u"a=\u00E9");
  // No charset: each byte is one character.
  request->SetContentType(String());
  request->DecodeParams(u"a=%C3%A9");
  EXPECT_EQ(request->Params()->Strings(0), u"a=\u00C3\u00A9");
}

TEST(IdHTTPRequestInfo, IsVersionAtLeastComparesMajorThenMinor) {
  struct Case {
    int Major, Minor;
    bool AtLeast11;
  } cases[] = {{1, 1, true},  {1, 5, true},  {2, 0, true},   {2, -1, true},
               {1, 0, false}, {0, 9, false}, {-1, -1, false}};
  auto request = CreateHeaderInfo<TIdHTTPRequestInfo>(nullptr);
  for (const Case& c : cases) {
    request->SetVersionMajor(c.Major);
    request->SetVersionMinor(c.Minor);
    EXPECT_EQ(request->IsVersionAtLeast(1, 1), c.AtLeast11) << c.Major << "." << c.Minor;
  }
}

TEST(IdHTTPRequestInfo, StartsWithoutContentLengthAndFreesItsBody) {
  bool freed = false;
  struct TWatchedStream : TMemoryStream {
    bool* Freed;
    explicit TWatchedStream(bool* AFreed) : Freed(AFreed) {}
    ~TWatchedStream() override { *Freed = true; }
  };
  {
    auto request = CreateHeaderInfo<TIdHTTPRequestInfo>(nullptr);
    EXPECT_EQ(request->ContentLength(), -1);
    EXPECT_FALSE(request->HasContentLength());
    EXPECT_EQ(request->CommandType(), hcUnknown);
    EXPECT_EQ(request->Cookies()->Count(), 0);
    request->SetPostStream(new TWatchedStream(&freed));
  }
  EXPECT_TRUE(freed);
}

}  // namespace
}  // namespace lanvex
