/*
 * Tests a list of header lines where each entry is a "Name: value" line and a line starting with a
 * blank or tab continues the previous header. Reading unfolds continuation lines into one value.
 * SetValue replaces the first header of a name together with its continuation lines, then folds
 * the new value by the list's quoting type. HTTP lists break only at line breaks already in the
 * value, and RFC 822 lists wrap at FoldLength. Parameter helpers use the header-value functions
 * with the list's quoting type, except Content-Type in an RFC 822 list, which uses MIME rules.
 */
#include "protocol/IdHeaderList.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/IdGlobal.h"

namespace lanvex {
namespace {

// Clearing first means the list holds exactly the given lines.
void SetLines(TIdHeaderList& AList, std::initializer_list<const char16_t*> ALines) {
  AList.Clear();
  for (const auto* LLine : ALines) AList.Add(LLine);
}

std::vector<String> LinesOf(const TStrings& AList) {
  std::vector<String> LResult;
  for (int i = 0; i < AList.Count(); ++i) LResult.push_back(AList.Get(i));
  return LResult;
}

TEST(IdHeaderList, ReadsValuesJoiningContinuationLines) {
  TIdHeaderList LList(QuoteHTTP);
  SetLines(LList, {u"Accept: a", u" b", u"\tc ", u"Host: x", u"Empty:", u"Host : y"});
  // Continuation lines are trimmed and joined with one space, so " b" and "\tc " give "a b c".
  // Names match ignoring case. A header with nothing after ":" and a missing header both give an
  // empty string.
  EXPECT_EQ(LList.GetValue(u"Accept"), u"a b c");
  EXPECT_EQ(LList.GetValue(u"HOST"), u"x");
  EXPECT_EQ(LList.GetValue(u"Empty"), u"");
  EXPECT_EQ(LList.GetValue(u"Missing"), u"");
  // The name is not trimmed: "Host " is a different header.
  EXPECT_EQ(LList.GetName(5), u"Host ");
  // IndexOfName returns the first match, not the "Host " entry at 5.
  EXPECT_EQ(LList.IndexOfName(u"Host"), 3);

  // With unfolding off, only the first line's value is returned.
  LList.SetUnfoldLines(false);
  EXPECT_EQ(LList.GetValue(u"Accept"), u"a");
}

TEST(IdHeaderList, ExtractCollectsEveryHeaderOfAName) {
  TIdHeaderList LList(QuoteHTTP);
  // " Set-Cookie: no" starts with a blank, so it is a continuation of X, not a header. Extract
  // collects each Set-Cookie value unfolded and in order.
  SetLines(LList, {u"Set-Cookie: a=1", u"X: y", u" Set-Cookie: no", u"set-cookie: b=2", u" c=3"});
  TStringList LValues;
  LList.Extract(u"Set-Cookie", &LValues);
  EXPECT_EQ(LinesOf(LValues), (std::vector<String>{u"a=1", u"b=2 c=3"}));
  // A null target list is accepted.
  LList.Extract(u"Set-Cookie", nullptr);
}

TEST(IdHeaderList, SetValueReplacesFirstHeaderInPlaceOrAppends) {
  TIdHeaderList LList(QuoteHTTP);
  SetLines(LList, {u"A: 1", u"X: old", u" folded", u"B: 2", u"X: second"});
  // The first X is replaced in place using the spelling passed in, and its continuation line goes
  // with it. The later X is untouched.
  LList.SetValue(u"x", u"new");
  EXPECT_EQ(LinesOf(LList), (std::vector<String>{u"A: 1", u"x: new", u"B: 2", u"X: second"}));

  // An empty value deletes the first header of that name.
  LList.SetValue(u"X", u"");
  EXPECT_EQ(LinesOf(LList), (std::vector<String>{u"A: 1", u"B: 2", u"X: second"}));

  // An absent name is appended. An empty value for an absent name adds nothing.
  LList.SetValue(u"C", u"3");
  LList.SetValue(u"Absent", u"");
  EXPECT_EQ(LinesOf(LList), (std::vector<String>{u"A: 1", u"B: 2", u"X: second", u"C: 3"}));

  // AddValue skips an empty name or value, and appends a duplicate name without touching the
  // first. The count goes from 4 to 5, and GetValue still returns the first A.
  LList.AddValue(u"", u"v");
  LList.AddValue(u"N", u"");
  LList.AddValue(u"A", u"again");
  EXPECT_EQ(LList.Count(), 5);
  EXPECT_EQ(LList.GetValue(u"A"), u"1");
}

TEST(IdHeaderList, HttpListOnlyFoldsAtExistingBreaks) {
  struct Case {
    const char16_t* Value;
    std::vector<String> Lines;
  };
  // A 200-character value stays on one line because HTTP lists do not wrap.
  const String LLong(200, u'w');
  const Case LCases[] = {
      {LLong.c_str(), {u"X: " + LLong}},
      {u"a,\r\n b", {u"X: a,", u" b"}},
      {u"a\r\n b\r\n\tc", {u"X: a", u" b", u"\tc"}},
      // Lines are cut at every line break, quoted or not.
      {u"\"q\r\n r\" s", {u"X: \"q", u" r\" s"}},
      // A bare line break must not start a header of its own.
      {u"a\r\nInjected: yes", {u"X: a", u" Injected: yes"}},
  };
  // Each case sits between two fixed headers, so any added or lost line shows up in the
  // comparison.
  for (const auto& LC : LCases) {
    TIdHeaderList LList(QuoteHTTP);
    LList.Add(u"First: 1");
    LList.SetValue(u"X", LC.Value);
    LList.Add(u"Last: 2");
    auto LExpected = LC.Lines;
    LExpected.insert(LExpected.begin(), u"First: 1");
    LExpected.push_back(u"Last: 2");
    EXPECT_EQ(LinesOf(LList), LExpected) << StringToUtf8(LC.Value);
    EXPECT_EQ(LList.IndexOfName(u"Injected"), -1);
  }
}

TEST(IdHeaderList, Rfc822ListWrapsLongValuesAndReadsThemBack) {
  TIdHeaderList LList(QuoteRFC822);
  // With 40 words and a comma after every seventh (i % 7 == 6), the value has break points at both
  // spaces and commas.
  ASSERT_EQ(LList.FoldLength(), 78);
  String LValue;
  for (int i = 0; i < 40; ++i) LValue += u"word" + IntToStr(i) + (i % 7 == 6 ? u", " : u" ");
  LValue = TrimRight(LValue);
  LList.SetValue(u"Subject", LValue);
  ASSERT_GT(LList.Count(), 2);
  for (int i = 0; i < LList.Count(); ++i) {
    const String LLine = LList.Get(i);
    // Every line, including "Subject: ", fits within 78 characters, and each continuation line
    // starts with a space.
    EXPECT_LE(LLine.size(), 78u) << StringToUtf8(LLine);
    if (i > 0) {
      EXPECT_EQ(LLine.front(), u' ');
    }
    // Broken after a space or comma, never inside a word.
    if (i + 1 < LList.Count()) {
      const String LNext = TrimLeft(LList.Get(i + 1));
      EXPECT_EQ(LNext.substr(0, 4), u"word");
    }
  }
  String LExpected = LValue;
  // Unfolding gives back the exact original value.
  EXPECT_EQ(LList.GetValue(u"Subject"), LExpected);

  // Replacing a folded value removes all of its old continuation lines.
  LList.SetValue(u"Subject", u"short");
  EXPECT_EQ(LinesOf(LList), (std::vector<String>{u"Subject: short"}));
}

TEST(IdHeaderList, WrapHeaderTextKeepsQuotedRunsTogether) {
  const String LQuotedRun = u"\"" + String(30, u'x') + u" " + String(30, u'y') + u"\"";
  const String LText = u"aa bb cc " + LQuotedRun + u" dd ee ff gg hh ii jj kk ll mm nn";
  // The arguments are the text, the break inserted, the characters a break may follow, and the
  // line length. The 63-character quoted run is longer than the limit of 20 yet stays whole.
  const String LWrapped = WrapHeaderText(LText, u"\r\n ", u" ", 20);
  EXPECT_NE(LWrapped.find(LQuotedRun), String::npos) << StringToUtf8(LWrapped);
  EXPECT_NE(LWrapped.find(u"\r\n "), String::npos);
  // Breaks are only inserted: taking them out gives the text back.
  EXPECT_EQ(ReplaceEvery(LWrapped, u"\r\n ", u""), LText);
  // Empty text and text with no break characters come back unchanged.
  EXPECT_EQ(WrapHeaderText(u"", u"\r\n ", u" ", 10), u"");
  EXPECT_EQ(WrapHeaderText(u"nobreakchars_at_all_here", u"\r\n ", u" ", 5),
            u"nobreakchars_at_all_here");
}

TEST(IdHeaderList, ParamsUseTheHeadersQuotingType) {
  TIdHeaderList LList(QuoteHTTP);
  LList.Add(u"Content-Type: text/html; charset=x");
  // Both the header name and the parameter name match ignoring case. A missing header gives an
  // empty string.
  EXPECT_EQ(LList.GetParam(u"content-type", u"CHARSET"), u"x");
  EXPECT_EQ(LList.GetParam(u"Missing", u"charset"), u"");

  // The value "a b" is quoted under HTTP rules. Setting an empty value below removes the
  // parameter.
  LList.SetParam(u"Content-Type", u"boundary", u"a b");
  EXPECT_EQ(LList.GetValue(u"Content-Type"), u"text/html; charset=x; boundary=\"a b\"");
  LList.SetParam(u"Content-Type", u"charset", u"");
  EXPECT_EQ(LList.GetValue(u"Content-Type"), u"text/html; boundary=\"a b\"");

  LList.SetValue(u"Content-Type", u"text/html; charset=x");
  // GetAllParams returns the text after the main item. SetAllParams replaces it, an empty string
  // removes it all, and an absent header is not created.
  EXPECT_EQ(LList.GetAllParams(u"Content-Type"), u"charset=x");
  LList.SetAllParams(u"Content-Type", u"q=1");
  EXPECT_EQ(LList.GetValue(u"Content-Type"), u"text/html; q=1");
  LList.SetAllParams(u"Content-Type", u"");
  EXPECT_EQ(LList.GetValue(u"Content-Type"), u"text/html");
  LList.SetAllParams(u"Absent", u"q=1");
  EXPECT_EQ(LList.IndexOfName(u"Absent"), -1);

  // RFC 822 rules quote ".", MIME rules do not; an RFC 822 list applies MIME rules to
  // Content-Type.
  TIdHeaderList LMail(QuoteRFC822);
  LMail.Add(u"Content-Type: text/plain");
  LMail.Add(u"X-Other: v");
  LMail.SetParam(u"Content-Type", u"name", u"a.b");
  LMail.SetParam(u"X-Other", u"name", u"a.b");
  EXPECT_EQ(LMail.GetValue(u"Content-Type"), u"text/plain; name=a.b");
  EXPECT_EQ(LMail.GetValue(u"X-Other"), u"v; name=\"a.b\"");
}

TEST(IdHeaderList, ConvertsToAndFromNameValueLists) {
  TIdHeaderList LList(QuoteHTTP);
  SetLines(LList, {u"A: 1", u" 2", u"B: x=y"});
  TStringList LStd;
  // Values are unfolded, and a value that itself contains "=" is kept whole after the first "=".
  LList.ConvertToStdValues(LStd);
  EXPECT_EQ(LinesOf(LStd), (std::vector<String>{u"A=1 2", u"B=x=y"}));

  TIdHeaderList LBack(QuoteHTTP);
  // Lines from a plain list are turned from "Name=value" into "Name: value". Lines from another
  // header list are copied as they are.
  LBack.AddStrings(LStd);
  EXPECT_EQ(LinesOf(LBack), (std::vector<String>{u"A: 1 2", u"B: x=y"}));

  TIdHeaderList LRaw(QuoteHTTP);
  LRaw.AddStrings(LList);
  EXPECT_EQ(LinesOf(LRaw), LinesOf(LList));
}

TEST(IdHeaderList, MalformedLinesNeverFail) {
  TIdHeaderList LList(QuoteRFC822);
  SetLines(LList, {u"", u" leading continuation", u":", u"::::", u"NoSeparator", u"\t", u"X:",
                   u" \"unterminated", u"Y: \"", u"Z"});
  for (const auto* LName : {u"", u"X", u"Y", u"Z", u"NoSeparator", u":"}) {
    LList.GetValue(LName);
    LList.GetParam(LName, u"p");
    LList.GetAllParams(LName);
  }
  // The empty first line acts as a header with an empty name, and the next line continues it.
  EXPECT_EQ(LList.GetValue(u""), u"leading continuation");
  EXPECT_EQ(LList.GetValue(u"X"), u"\"unterminated");
  TStringList LStd;
  LList.ConvertToStdValues(LStd);
  EXPECT_GT(LStd.Count(), 0);
  // The unmatched quote gives no break point outside the quote, so reading the value back returns
  // it unchanged.
  LList.SetValue(u"Y",
                 u"\"unbalanced quote that is quite long and should not be broken anywhere at all");
  EXPECT_EQ(LList.GetValue(u"Y"),
            u"\"unbalanced quote that is quite long and should not be broken anywhere at all");
}

}  // namespace
}  // namespace lanvex
