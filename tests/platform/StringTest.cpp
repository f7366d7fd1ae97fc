#include "platform/String.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/Exception.h"

namespace lanvex {
namespace {

TEST(StringTest, OneBasedPositionsClipToTheText) {
  EXPECT_EQ(Pos(u"lo", u"hello"), 4u);
  EXPECT_EQ(Pos(u"l", u"hello", 4), 4u);
  EXPECT_EQ(Pos(u"x", u"hello"), 0u);
  EXPECT_EQ(Pos(u"", u"hello"), 0u);
  EXPECT_EQ(Copy(u"hello", 2, 3), u"ell");
  EXPECT_EQ(Copy(u"hello", 4, 100), u"lo");
  EXPECT_EQ(Copy(u"hello", 0, 2), u"he");
  EXPECT_EQ(Copy(u"hello", 6, 1), u"");
  String s = u"hello";
  Delete(s, 2, 2);
  EXPECT_EQ(s, u"hlo");
  Delete(s, 9, 1);
  EXPECT_EQ(s, u"hlo");
  Insert(u"el", s, 2);
  EXPECT_EQ(s, u"hello");
}

TEST(StringTest, TrimAndCaseMappingIgnoreTheLocale) {
  EXPECT_EQ(Trim(u" \t a b \r\n"), u"a b");
  EXPECT_EQ(TrimLeft(u"  a "), u"a ");
  EXPECT_EQ(TrimRight(u"  a "), u"  a");
  EXPECT_EQ(UpperCase(u"abc\u00e9"), u"ABC\u00e9");
  EXPECT_EQ(AnsiUpperCase(u"abc\u00e9\u0441\u0442"), u"ABC\u00c9\u0421\u0422");
  EXPECT_EQ(AnsiLowerCase(u"\u0421\u0422\u0410\u0420\u0422"), u"\u0441\u0442\u0430\u0440\u0442");
  EXPECT_TRUE(SameText(u"Content-Length", u"content-LENGTH"));
  EXPECT_FALSE(SameText(u"abc", u"abcd"));
  // Only ASCII letters fold: characters one case bit apart that are no letters stay apart.
  EXPECT_TRUE(SameText(u"", u""));
  EXPECT_TRUE(SameText(u"aZ09-_", u"Az09-_"));
  for (const auto& [LA, LB] :
       std::initializer_list<std::pair<StringView, StringView>>{{u"@", u"`"},
                                                                {u"[", u"{"},
                                                                {u"\\", u"|"},
                                                                {u"]", u"}"},
                                                                {u"^", u"~"},
                                                                {u"\u00e9", u"\u00c9"},
                                                                {u"\u0141", u"\u0161"}}) {
    EXPECT_FALSE(SameText(LA, LB)) << StringToUtf8(LA);
  }
  EXPECT_LT(CompareText(u"abc", u"ABD"), 0);
}

TEST(StringTest, Utf8RoundTripsEveryPlaneAndReplacesIllFormedInput) {
  const String LText = u"A\u00e9\u0416\u20ac\U0001F600";
  EXPECT_EQ(Utf8ToString(StringToUtf8(LText)), LText);
  EXPECT_EQ(Utf8ToString("\xC3"), u"\uFFFD");
  EXPECT_EQ(Utf8ToString("a\xFF"
                         "b"),
            u"a\uFFFDb");
  // One U+FFFD per maximal ill-formed subsequence: a truncated sequence is one, a surrogate's
  // bytes are three (its second byte is out of range already).
  EXPECT_EQ(Utf8ToString("\xE2\x82"), u"\uFFFD");
  EXPECT_EQ(Utf8ToString("\xF0\x9F\x98"
                         "a"),
            u"\uFFFDa");
  EXPECT_EQ(Utf8ToString("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(Utf8ToString("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong
  EXPECT_EQ(Utf8ToString("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(StringToUtf8(String(1, 0xD800)), "\xEF\xBF\xBD");
}

TEST(StringTest, IntegerConversionAcceptsDecimalAndHexAndNeverWraps) {
  struct Case {
    const char16_t* text;
    bool ok;
    std::int64_t value;
  } LCases[] = {
      {u"0", true, 0},
      {u"-17", true, -17},
      {u"+5", true, 5},
      {u"$1F", true, 31},
      {u"0x1f", true, 31},
      {u"-$10", true, -16},
      {u"2147483647", true, 2147483647LL},
      {u"-2147483648", true, -2147483648LL},
      {u"2147483648", false, 0},
      {u"-2147483649", false, 0},
      {u"", false, 0},
      {u" 1", false, 0},
      {u"1x", false, 0},
      {u"$", false, 0},
      {u"--1", false, 0},
      {u"0x", false, 0},
  };
  for (const auto& c : LCases) {
    std::int32_t v = 0;
    EXPECT_EQ(TryStrToInt(c.text, v), c.ok) << StringToUtf8(c.text);
    if (c.ok) {
      EXPECT_EQ(v, c.value) << StringToUtf8(c.text);
    }
  }
  std::int64_t LV64 = 0;
  EXPECT_TRUE(TryStrToInt64(u"-9223372036854775808", LV64));
  EXPECT_EQ(LV64, INT64_MIN);
  EXPECT_FALSE(TryStrToInt64(u"9223372036854775808", LV64));
  EXPECT_EQ(StrToIntDef(u"abc", 7), 7);
  try {
    StrToInt(u"abc");
    FAIL() << "no conversion error";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"'abc' is not a valid integer value");
  }
}

TEST(StringTest, FormatUsesInvariantNumberSettings) {
  EXPECT_EQ(Format(u"Socket Error # %d", {10054}), u"Socket Error # 10054");
  EXPECT_EQ(Format(u"%s=%s", {String(u"a"), u"b"}), u"a=b");
  EXPECT_EQ(Format(u"%.3d|%5d|%-3d|%05d", {7, 42, 1, -42}), u"007|   42|1  |-0042");
  EXPECT_EQ(Format(u"%x %X %.4X", {255, 255, 10}), u"ff FF 000A");
  EXPECT_EQ(Format(u"%.2f", {3.14159}), u"3.14");
  EXPECT_EQ(Format(u"100%% %s", {}), u"100% ");
  EXPECT_EQ(IntToHex(0xABC, 6), u"000ABC");
}

TEST(StringTest, FormatConversionsFlagsAndOddArguments) {
  // Text: the precision cuts, the width pads with blanks, also with "0"; numbers as text.
  EXPECT_EQ(Format(u"[%.2s|%5s|%-4s|%05s]", {u"abcdef", u"ab", u"ab", u"ab"}),
            u"[ab|   ab|ab  |   ab]");
  EXPECT_EQ(Format(u"%s %s", {-5, 7u}), u"-5 7");
  // Extremes of both integer kinds; hexadecimal of a negative number is its 64-bit pattern.
  EXPECT_EQ(Format(u"%u %d %u", {std::numeric_limits<std::uint64_t>::max(),
                                 std::numeric_limits<std::int64_t>::min(), -3}),
            u"18446744073709551615 -9223372036854775808 -3");
  EXPECT_EQ(Format(u"%x", {-1}), u"ffffffffffffffff");
  // Floating point: precision 6 by default, integers converted, widths and zeros.
  EXPECT_EQ(Format(u"%f|%.1e|%g|%.0f", {1.5, 12345.0, 0.5, 2}), u"1.500000|1.2e+04|0.5|2");
  EXPECT_EQ(Format(u"%6.1f|%-6.2f|%07.2f", {3.14159, 1.0, -1.5}), u"   3.1|1.00  |-001.50");
  // A missing or mismatched argument writes nothing but keeps its width; an unknown conversion
  // takes its argument; a pattern that ends inside a conversion ends the text there.
  EXPECT_EQ(Format(u"<%d|%3s|%f|%s>", {u"text", 1.5}), u"<|   ||>");
  EXPECT_EQ(Format(u"%q%s", {1, u"b"}), u"b");
  EXPECT_EQ(Format(u"a%-5", {1}), u"a");
  EXPECT_EQ(Format(u"a%", {}), u"a");
}

}  // namespace
}  // namespace lanvex
