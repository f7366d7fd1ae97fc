#include "protocol/IdHeaderList.h"

#include <gtest/gtest.h>

#include <vector>

#include "io/IdGlobal.h"

namespace lanvex {
namespace {

void SetLines(TIdHeaderList& AList, std::initializer_list<const char16_t*> ALines) {
  AList.Clear();
  for (const auto* Line : ALines) AList.Add(Line);
}

std::vector<String> LinesOf(const TStrings& AList) {
  std::vector<String> Result;
  for (int i = 0; i < AList.Count(); ++i) Result.push_back(AList.Get(i));
  return Result;
}

TEST(IdHeaderList, ReadsValuesJoiningContinuationLines) {
  TIdHeaderList List(QuoteHTTP);
  SetLines(List, {u"Accept: a", u" b", u"\tc ", u"Host: x", u"Empty:", u"Host : y"});
  EXPECT_EQ(List.GetValue(u"Accept"), u"a b c");
  EXPECT_EQ(List.GetValue(u"HOST"), u"x");
  EXPECT_EQ(List.GetValue(u"Empty"), u"");
  EXPECT_EQ(List.GetValue(u"Missing"), u"");
  // The name is not trimmed: "Host " is a different header.
  EXPECT_EQ(List.GetName(5), u"Host ");
  EXPECT_EQ(List.IndexOfName(u"Host"), 3);

  List.SetUnfoldLines(false);
  EXPECT_EQ(List.GetValue(u"Accept"), u"a");
}

TEST(IdHeaderList, ExtractCollectsEveryHeaderOfAName) {
  TIdHeaderList List(QuoteHTTP);
  SetLines(List, {u"Set-Cookie: a=1", u"X: y", u" Set-Cookie: no", u"set-cookie: b=2", u" c=3"});
  TStringList Values;
  List.Extract(u"Set-Cookie", &Values);
  EXPECT_EQ(LinesOf(Values), (std::vector<String>{u"a=1", u"b=2 c=3"}));
  List.Extract(u"Set-Cookie", nullptr);
}

TEST(IdHeaderList, SetValueReplacesFirstHeaderInPlaceOrAppends) {
  TIdHeaderList List(QuoteHTTP);
  SetLines(List, {u"A: 1", u"X: old", u" folded", u"B: 2", u"X: second"});
  List.SetValue(u"x", u"new");
  EXPECT_EQ(LinesOf(List), (std::vector<String>{u"A: 1", u"x: new", u"B: 2", u"X: second"}));

  List.SetValue(u"X", u"");
  EXPECT_EQ(LinesOf(List), (std::vector<String>{u"A: 1", u"B: 2", u"X: second"}));

  List.SetValue(u"C", u"3");
  List.SetValue(u"Absent", u"");
  EXPECT_EQ(LinesOf(List), (std::vector<String>{u"A: 1", u"B: 2", u"X: second", u"C: 3"}));

  List.AddValue(u"", u"v");
  List.AddValue(u"N", u"");
  List.AddValue(u"A", u"again");
  EXPECT_EQ(List.Count(), 5);
  EXPECT_EQ(List.GetValue(u"A"), u"1");
}

TEST(IdHeaderList, HttpListOnlyFoldsAtExistingBreaks) {
  struct Case {
    const char16_t* Value;
    std::vector<String> Lines;
  };
  const String Long(200, u'w');
  const Case Cases[] = {
      {Long.c_str(), {u"X: " + Long}},
      {u"a,\r\n b", {u"X: a,", u" b"}},
      {u"a\r\n b\r\n\tc", {u"X: a", u" b", u"\tc"}},
      // Lines are cut at every line break, quoted or not.
      {u"\"q\r\n r\" s", {u"X: \"q", u" r\" s"}},
      // A bare line break must not start a header of its own.
      {u"a\r\nInjected: yes", {u"X: a", u" Injected: yes"}},
  };
  for (const auto& C : Cases) {
    TIdHeaderList List(QuoteHTTP);
    List.Add(u"First: 1");
    List.SetValue(u"X", C.Value);
    List.Add(u"Last: 2");
    auto Expected = C.Lines;
    Expected.insert(Expected.begin(), u"First: 1");
    Expected.push_back(u"Last: 2");
    EXPECT_EQ(LinesOf(List), Expected) << StringToUtf8(C.Value);
    EXPECT_EQ(List.IndexOfName(u"Injected"), -1);
  }
}

TEST(IdHeaderList, Rfc822ListWrapsLongValuesAndReadsThemBack) {
  TIdHeaderList List(QuoteRFC822);
  ASSERT_EQ(List.FoldLength(), 78);
  String Value;
  for (int i = 0; i < 40; ++i) Value += u"word" + IntToStr(i) + (i % 7 == 6 ? u", " : u" ");
  Value = TrimRight(Value);
  List.SetValue(u"Subject", Value);
  ASSERT_GT(List.Count(), 2);
  for (int i = 0; i < List.Count(); ++i) {
    const String Line = List.Get(i);
    EXPECT_LE(Line.size(), 78u) << StringToUtf8(Line);
    if (i > 0) {
      EXPECT_EQ(Line.front(), u' ');
    }
    // Broken after a space or comma, never inside a word.
    if (i + 1 < List.Count()) {
      const String Next = TrimLeft(List.Get(i + 1));
      EXPECT_EQ(Next.substr(0, 4), u"word");
    }
  }
  String Expected = Value;
  EXPECT_EQ(List.GetValue(u"Subject"), Expected);

  // Replacing a folded value removes all of its old continuation lines.
  List.SetValue(u"Subject", u"short");
  EXPECT_EQ(LinesOf(List), (std::vector<String>{u"Subject: short"}));
}

TEST(IdHeaderList, WrapHeaderTextKeepsQuotedRunsTogether) {
  const String QuotedRun = u"\"" + String(30, u'x') + u" " + String(30, u'y') + u"\"";
  const String Text = u"aa bb cc " + QuotedRun + u" dd ee ff gg hh ii jj kk ll mm nn";
  const String Wrapped = WrapHeaderText(Text, u"\r\n ", u" ", 20);
  EXPECT_NE(Wrapped.find(QuotedRun), String::npos) << StringToUtf8(Wrapped);
  EXPECT_NE(Wrapped.find(u"\r\n "), String::npos);
  // Breaks are only inserted: taking them out gives the text back.
  EXPECT_EQ(ReplaceEvery(Wrapped, u"\r\n ", u""), Text);
  EXPECT_EQ(WrapHeaderText(u"", u"\r\n ", u" ", 10), u"");
  EXPECT_EQ(WrapHeaderText(u"nobreakchars_at_all_here", u"\r\n ", u" ", 5),
            u"nobreakchars_at_all_here");
}

TEST(IdHeaderList, ParamsUseTheHeadersQuotingType) {
  TIdHeaderList List(QuoteHTTP);
  List.Add(u"Content-Type: text/html; charset=x");
  EXPECT_EQ(List.GetParam(u"content-type", u"CHARSET"), u"x");
  EXPECT_EQ(List.GetParam(u"Missing", u"charset"), u"");

  List.SetParam(u"Content-Type", u"boundary", u"a b");
  EXPECT_EQ(List.GetValue(u"Content-Type"), u"text/html; charset=x; boundary=\"a b\"");
  List.SetParam(u"Content-Type", u"charset", u"");
  EXPECT_EQ(List.GetValue(u"Content-Type"), u"text/html; boundary=\"a b\"");

  List.SetValue(u"Content-Type", u"text/html; charset=x");
  EXPECT_EQ(List.GetAllParams(u"Content-Type"), u"charset=x");
  List.SetAllParams(u"Content-Type", u"q=1");
  EXPECT_EQ(List.GetValue(u"Content-Type"), u"text/html; q=1");
  List.SetAllParams(u"Content-Type", u"");
  EXPECT_EQ(List.GetValue(u"Content-Type"), u"text/html");
  List.SetAllParams(u"Absent", u"q=1");
  EXPECT_EQ(List.IndexOfName(u"Absent"), -1);

  // RFC 822 rules quote ".", MIME rules do not; an RFC 822 list applies MIME rules to
  // Content-Type.
  TIdHeaderList Mail(QuoteRFC822);
  Mail.Add(u"Content-Type: text/plain");
  Mail.Add(u"X-Other: v");
  Mail.SetParam(u"Content-Type", u"name", u"a.b");
  Mail.SetParam(u"X-Other", u"name", u"a.b");
  EXPECT_EQ(Mail.GetValue(u"Content-Type"), u"text/plain; name=a.b");
  EXPECT_EQ(Mail.GetValue(u"X-Other"), u"v; name=\"a.b\"");
}

TEST(IdHeaderList, ConvertsToAndFromNameValueLists) {
  TIdHeaderList List(QuoteHTTP);
  SetLines(List, {u"A: 1", u" 2", u"B: x=y"});
  TStringList Std;
  List.ConvertToStdValues(Std);
  EXPECT_EQ(LinesOf(Std), (std::vector<String>{u"A=1 2", u"B=x=y"}));

  TIdHeaderList Back(QuoteHTTP);
  Back.AddStrings(Std);
  EXPECT_EQ(LinesOf(Back), (std::vector<String>{u"A: 1 2", u"B: x=y"}));

  TIdHeaderList Raw(QuoteHTTP);
  Raw.AddStrings(List);
  EXPECT_EQ(LinesOf(Raw), LinesOf(List));
}

TEST(IdHeaderList, MalformedLinesNeverFail) {
  TIdHeaderList List(QuoteRFC822);
  SetLines(List, {u"", u" leading continuation", u":", u"::::", u"NoSeparator", u"\t", u"X:",
                  u" \"unterminated", u"Y: \"", u"Z"});
  for (const auto* Name : {u"", u"X", u"Y", u"Z", u"NoSeparator", u":"}) {
    List.GetValue(Name);
    List.GetParam(Name, u"p");
    List.GetAllParams(Name);
  }
  EXPECT_EQ(List.GetValue(u""), u"leading continuation");
  EXPECT_EQ(List.GetValue(u"X"), u"\"unterminated");
  TStringList Std;
  List.ConvertToStdValues(Std);
  EXPECT_GT(Std.Count(), 0);
  List.SetValue(u"Y",
                u"\"unbalanced quote that is quite long and should not be broken anywhere at all");
  EXPECT_EQ(List.GetValue(u"Y"),
            u"\"unbalanced quote that is quite long and should not be broken anywhere at all");
}

}  // namespace
}  // namespace lanvex
