/*
 * Tests the header-value helpers. They split a value into its main item and name=value parameters,
 * and quote values under four quoting types. They also replace or drop one parameter, compare
 * media types, scan for character sets, map charset names to code pages and encodings, strip
 * quotes and judge host names. The quoting type decides which characters end an unquoted value and
 * which force quotes. A value written with one type is read back with the same type. The last test
 * feeds malformed values to check that the helpers return instead of throwing.
 */
#include "protocol/IdGlobalProtocols.h"

#include <gtest/gtest.h>

namespace lanvex {
namespace {

// Fixes the quoting type at QuoteHTTP for the shorter cases below.
String Param(const String& AHeader, const String& AName) {
  return HeaderParamValue(AHeader, AName, QuoteHTTP);
}

TEST(IdGlobalProtocols, SplitsMainItemAndParameters) {
  // The main item is the text before the first ";", trimmed.
  EXPECT_EQ(HeaderMainItem(u" text/html ; charset=utf-8"), u"text/html");
  EXPECT_EQ(HeaderMainItem(u"text/html"), u"text/html");
  const String LMultipart = u"multipart/form-data; boundary=\"ab;c\\\"d\"; x=1";
  // Parameter names match ignoring case. Quoted values lose their quotes and backslash escapes, so
  // the ";" inside the boundary does not end it. With a repeated name the first wins, and an
  // absent name gives an empty string.
  EXPECT_EQ(Param(u"text/html; charset=utf-8", u"CHARSET"), u"utf-8");
  EXPECT_EQ(Param(LMultipart, u"boundary"), u"ab;c\"d");
  EXPECT_EQ(Param(LMultipart, u"x"), u"1");
  EXPECT_EQ(Param(u"a; x=1; x=2", u"x"), u"1");
  EXPECT_EQ(Param(u"a; x=1", u"y"), u"");

  TIdHeaderParams LParams;
  // An unterminated quote leaves an empty value marked Quoted, and the parameter after it is still
  // read.
  SplitHeaderParams(u"a; q=\"unterminated; r=1", LParams);
  ASSERT_EQ(LParams.size(), 2u);
  EXPECT_EQ(LParams[0].Name, u"q");
  EXPECT_EQ(LParams[0].Value, u"");
  EXPECT_TRUE(LParams[0].Quoted);
  EXPECT_EQ(LParams[1].Value, u"1");

  // Unquoted values end at the first separator of the quoting type; ";" is consumed, others
  // start the next item.
  LParams.clear();
  // Four items result, because an unquoted empty value ("empty=") and an empty name ("=v") are
  // dropped. A quoted empty value (d="") is kept.
  SplitHeaderParams(u"m; a=1 2; b=x,c=y; empty=; =v; d=\"\"", LParams);
  ASSERT_EQ(LParams.size(), 4u);
  EXPECT_EQ(LParams[0].Name + u"=" + LParams[0].Value, u"a=1");
  EXPECT_EQ(LParams[1].Name + u"=" + LParams[1].Value, u"2; b=x");
  EXPECT_EQ(LParams[2].Name + u"=" + LParams[2].Value, u",c=y");
  EXPECT_EQ(LParams[3].Name + u"=" + LParams[3].Value, u"d=");
  EXPECT_TRUE(LParams[3].Quoted);

  TStringList LLines;
  // The TStringList overload writes name=value lines with quotes removed.
  SplitHeaderParams(u"m; a=1; b=\"2\"", LLines);
  EXPECT_EQ(LLines.Text(), u"a=1\r\nb=2\r\n");
}

TEST(IdGlobalProtocols, QuotingRoundTripsForEveryQuotingType) {
  const char16_t* LValues[] = {u"plain", u"a b", u"with\"quote", u"back\\slash",   u"semi;colon",
                               u"a=b",   u"a/b", u"a.b",         u"tab\there",     u"cr\rlf\n",
                               u"\"",    u"\\",  u"{x}",         u"\u00E9t\u00E9", u"[v]"};
  for (const auto LType : {QuotePlain, QuoteRFC822, QuoteMIME, QuoteHTTP}) {
    for (const auto* LValue : LValues) {
      SCOPED_TRACE(StringToUtf8(LValue) + " type " + std::to_string(LType));
      // With false, quotes are added only when the value holds a character the type treats as
      // special. Reading the parameter back must give the original value.
      const String LQuoted = QuoteForHeader(LValue, false, LType);
      EXPECT_EQ(HeaderParamValue(u"m; p=" + LQuoted, u"p", LType), LValue);
      // Without special characters an unquoted value runs on to the next blank.
      if (LType != QuotePlain) {
        // A following "; next=1" must be neither absorbed into p nor lost.
        EXPECT_EQ(HeaderParamValue(u"m; p=" + LQuoted + u"; next=1", u"p", LType), LValue);
        EXPECT_EQ(HeaderParamValue(u"m; p=" + LQuoted + u"; next=1", u"next", LType), u"1");
      }
      // Forcing quotes always gives a value starting with '"' that still reads back unchanged.
      const String LForced = QuoteForHeader(LValue, true, LType);
      EXPECT_EQ(LForced.front(), u'"');
      EXPECT_EQ(HeaderParamValue(u"m; p=" + LForced, u"p", LType), LValue);
    }
  }
  // A space triggers quoting under HTTP rules, and embedded quotes get a backslash. "." is quoted
  // under RFC 822 but not HTTP. CR is escaped under MIME but left bare under HTTP. An empty value
  // stays empty even when quoting is forced.
  EXPECT_EQ(QuoteForHeader(u"a b", false, QuoteHTTP), u"\"a b\"");
  EXPECT_EQ(QuoteForHeader(u"plain", false, QuoteHTTP), u"plain");
  EXPECT_EQ(QuoteForHeader(u"say \"hi\"", false, QuoteHTTP), u"\"say \\\"hi\\\"\"");
  EXPECT_EQ(QuoteForHeader(u"a.b", false, QuoteHTTP), u"a.b");
  EXPECT_EQ(QuoteForHeader(u"a.b", false, QuoteRFC822), u"\"a.b\"");
  EXPECT_EQ(QuoteForHeader(u"a\rb", false, QuoteMIME), u"\"a\\\rb\"");
  EXPECT_EQ(QuoteForHeader(u"a\rb", false, QuoteHTTP), u"\"a\rb\"");
  EXPECT_EQ(QuoteForHeader(u"", true, QuoteHTTP), u"");
}

TEST(IdGlobalProtocols, ReplacesAndDropsParameters) {
  String LOld;
  // The rebuilt header is returned and the old value goes to the out argument, which is empty when
  // the parameter is absent. A new parameter is appended with its value trimmed.
  EXPECT_EQ(ReplaceHeaderParam(u"text/plain; charset=x", u"charset", u"utf-8", LOld),
            u"text/plain; charset=utf-8");
  EXPECT_EQ(LOld, u"x");
  EXPECT_EQ(ReplaceHeaderParam(u"text/plain; charset=x", u"q", u" 1 ", LOld),
            u"text/plain; charset=x; q=1");
  EXPECT_EQ(LOld, u"");
  // An empty main item gives an empty result.
  EXPECT_EQ(ReplaceHeaderParam(u"; charset=x", u"q", u"1", LOld), u"");
  // The name matches ignoring case but keeps its stored spelling. The separator becomes "; ", and
  // the old value's quoting is kept even though "y" needs none.
  EXPECT_EQ(ReplaceHeaderParam(u"text/plain;charset=\"x\"", u"CHARSET", u"y", LOld),
            u"text/plain; charset=\"y\"");
  // An absent name with an empty new value returns the header unchanged, odd spacing included.
  EXPECT_EQ(ReplaceHeaderParam(u"text/plain ;  odd  spacing", u"absent", u"", LOld),
            u"text/plain ;  odd  spacing");
  EXPECT_EQ(DropHeaderParam(u"a; x=1; y=2", u"X", LOld), u"a; y=2");
  EXPECT_EQ(LOld, u"1");
}

TEST(IdGlobalProtocols, MediaTypes) {
  const struct {
    const char16_t* Value;
    const char16_t* Type;
    bool Equal;
  } LCases[] = {
      {u"text/html", u"text", true},
      {u"text/html", u"TEXT/HTML", true},
      {u"text/html", u"text/plain", false},
      {u"textual/x", u"text", false},
      {u"text", u"text", false},
      {u"", u"", false},
  };
  // A bare type such as "text" matches any subtype of it, and full types compare ignoring case. A
  // value without "/" never matches, and "textual" is not treated as "text".
  for (const auto& LC : LCases) {
    EXPECT_EQ(MediaTypeEquals(LC.Value, LC.Type), LC.Equal)
        << StringToUtf8(LC.Value) << " vs " << StringToUtf8(LC.Type);
  }
  EXPECT_TRUE(HasMediaType(u"Multipart/Form-Data; boundary=x", u"multipart/form-data"));
  EXPECT_EQ(MediaSubtypeOf(u"text/html; charset=x"), u"html");
  EXPECT_EQ(MediaSubtypeOf(u"text"), u"");
}

TEST(IdGlobalProtocols, PosOfAnyAndNone) {
  // Positions are 1-based and 0 means not found. As the cases show, the fourth argument is the
  // start and the third limits how many characters are scanned, with -1 meaning to the end. From
  // start 4 with -1, ";" at 5 is found. With a limit of 1 only "c" is checked, giving 0. A start
  // past the end gives 0.
  EXPECT_EQ(PosOfAny(u";,", u"ab,c;d"), 3);
  EXPECT_EQ(PosOfAny(u";,", u"ab,c;d", -1, 4), 5);
  EXPECT_EQ(PosOfAny(u";,", u"ab,c;d", 1, 4), 0);
  EXPECT_EQ(PosOfAny(u"", u"abc"), 0);
  EXPECT_EQ(PosOfAny(u"a", u"abc", -1, 9), 0);
  // PosOfNone returns the first position whose character is outside the set. An all-blank string
  // gives 0, and an empty set returns the start.
  EXPECT_EQ(PosOfNone(u" \t", u"  \tx "), 4);
  EXPECT_EQ(PosOfNone(u" ", u"   "), 0);
  EXPECT_EQ(PosOfNone(u"", u"abc", -1, 2), 2);
}

TEST(IdGlobalProtocols, CharsetsMapToEncodings) {
  // Names match ignoring case, and aliases give the same number. Unknown names, and some known
  // ones such as UTF-7, give 0.
  EXPECT_EQ(CharsetToCodePage(u"US-ASCII"), 20127u);
  EXPECT_EQ(CharsetToCodePage(u"ansi_x3.4-1968"), 20127u);
  EXPECT_EQ(CharsetToCodePage(u"latin1"), 28591u);
  EXPECT_EQ(CharsetToCodePage(u"UTF-16BE"), 1201u);
  EXPECT_EQ(CharsetToCodePage(u"utf-16"), 1200u);
  EXPECT_EQ(CharsetToCodePage(u"KOI8-R"), 20866u);
  EXPECT_EQ(CharsetToCodePage(u"shift_jis"), 932u);
  EXPECT_EQ(CharsetToCodePage(u"GB2312"), 936u);
  EXPECT_EQ(CharsetToCodePage(u"Big5"), 950u);
  EXPECT_EQ(CharsetToCodePage(u"UNICODE-1-1-UTF-7"), 0u);
  EXPECT_EQ(CharsetToCodePage(u"ISO-10646-UCS-2"), 0u);
  EXPECT_EQ(CharsetToCodePage(u"no-such-charset"), 0u);

  // An empty or unknown name falls back to the 8-bit encoding. Decoding a single byte checks that
  // the right table was picked.
  EXPECT_EQ(EncodingForCharset(u"utf-8"), TextEncodingOfKind(ekUTF8));
  EXPECT_EQ(EncodingForCharset(u""), TextEncodingOfKind(ek8Bit));
  EXPECT_EQ(EncodingForCharset(u"no-such-charset"), TextEncodingOfKind(ek8Bit));
  EXPECT_EQ(EncodingForCharset(u"latin1")->GetString(TIdBytes{0xE9}), u"\u00E9");
  EXPECT_EQ(EncodingForCharset(u"windows-1251")->GetString(TIdBytes{0xC6}), u"\u0416");
  EXPECT_EQ(EncodingForCharset(u"koi8-r")->GetString(TIdBytes{0xF6}), u"\u0416");

  EncodingNeededHook = [](const String& ACharset) {
    return SameText(ACharset, u"x-custom") ? TextEncodingOfKind(ekUTF16BE) : nullptr;
  };
  EXPECT_EQ(EncodingForCharset(u"X-Custom"), TextEncodingOfKind(ekUTF16BE));
  EXPECT_EQ(EncodingForCharset(u"utf-8"), TextEncodingOfKind(ekUTF8));
  EncodingNeededHook = [](const String&) -> IIdTextEncodingPtr { throw Exception(u"hook failed"); };
  // A throwing hook is caught and gives the 8-bit fallback even for utf-8, so the hook runs before
  // the built-in map. When the hook returns null, the built-in map answers, as in the line above.
  EXPECT_EQ(EncodingForCharset(u"utf-8"), TextEncodingOfKind(ek8Bit));
  // The hook is global, so it is cleared to keep it out of later tests.
  EncodingNeededHook = nullptr;
}

TEST(IdGlobalProtocols, QuotesAndHostNames) {
  // With a leading quote, the result is the text up to the next quote or the end. Without one, the
  // text is returned unchanged.
  EXPECT_EQ(StripQuotes(u"\"abc\"def"), u"abc");
  EXPECT_EQ(StripQuotes(u"\"abc"), u"abc");
  EXPECT_EQ(StripQuotes(u"abc\""), u"abc\"");
  EXPECT_EQ(StripQuotes(u"\""), u"");
  EXPECT_EQ(StripQuotes(u""), u"");

  const struct {
    const char16_t* Text;
    bool Host;
  } LCases[] = {
      {u"example.com", true}, {u"localhost", true}, {u".example.com", false},
      {u"127.0.0.1", false},  {u"127.1", false},    {u"::1", false},
      {u"fe80::1:2", false},  {u"cafe", true},      {u"1.2.3.x", true},
  };
  // Dotted numbers, including the short "127.1", IPv6 forms and a leading dot are rejected. "cafe"
  // has no colon, so it passes, and one non-numeric part makes "1.2.3.x" a name.
  for (const auto& LC : LCases)
    EXPECT_EQ(LooksLikeHostName(LC.Text), LC.Host) << StringToUtf8(LC.Text);
}

TEST(IdGlobalProtocols, MalformedHeaderValuesNeverFail) {
  for (const char16_t* LText :
       {u"", u";", u";;;;", u"=", u"a;=", u"a; =;=;=", u"a; \"", u"a; x=\"", u"a; x=\"\\",
        u"a; x=\\\"", u"a; x==y", u"a; x=\"a\"\"b\"", u"\x01;\x02=\x03", u"a; ;x; ;y=1"}) {
    TIdHeaderParams LParams;
    SplitHeaderParams(LText, LParams, QuoteMIME);
    String LOld;
    const String LReplaced = ReplaceHeaderParam(LText, u"x", u"v", LOld, QuoteMIME);
    // An empty main item makes ReplaceHeaderParam return an empty string, so x=v is checked only
    // when a main item exists.
    if (!HeaderMainItem(LText).empty()) {
      EXPECT_EQ(HeaderParamValue(LReplaced, u"x", QuoteMIME), u"v") << StringToUtf8(LText);
    }
  }
}

}  // namespace
}  // namespace lanvex
