/*
 * Checks the internet date helpers: formatting TDateTime values as HTTP and cookie dates, parsing
 * the many date forms found in headers, and turning zone names and offsets into fractions of a
 * day. TDateTime counts days, so most comparisons allow a tenth of a millisecond.
 * ParseInternetDate reports success, stores 0 on failure, and leaves in its text argument whatever
 * follows the time, usually the zone. InternetDateToLocal and CookieDateToLocal also apply the
 * machine's offset, which the tests fix with ScopedTimeZone.
 */
#include "protocol/IdGlobalProtocolsDate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/protocol/ScopedTimeZone.h"

namespace lanvex {
namespace {

// One millisecond as a fraction of a day, the unit for all tolerances here.
constexpr double Id_OneMs = 1.0 / static_cast<double>(Id_MSecsPerDay);

TDateTime At(int Y, int M, int D, int H = 0, int N = 0, int S = 0, int AMs = 0) {
  return EncodeDateTime(Y, M, D, H, N, S, AMs);
}

using testing::ScopedTimeZone;

TEST(IdGlobalProtocolsDate, FormatsHttpAndCookieDatesByteExact) {
  EXPECT_EQ(FormatHttpDate(At(1994, 11, 6, 8, 49, 37)), u"Sun, 06 Nov 1994 08:49:37 GMT");
  // 05:06:07 is stored a hair below the second: it must not print as 05:06:06.
  EXPECT_EQ(FormatHttpDate(At(2021, 3, 1, 5, 6, 7)), u"Mon, 01 Mar 2021 05:06:07 GMT");
  EXPECT_EQ(FormatCookieDate(At(2021, 3, 1, 5, 6, 7), true), u"Mon, 01-Mar-2021 05:06:07 GMT");
  EXPECT_EQ(FormatCookieDate(At(2021, 3, 1, 5, 6, 7), false), u"Mon, 01 Mar 2021 05:06:07 GMT");
  // Rounding to the millisecond may carry into the next day, weekday included.
  EXPECT_EQ(FormatHttpDate(At(1999, 12, 31, 23, 59, 59, 999) + 0.6 * Id_OneMs),
            u"Sat, 01 Jan 2000 00:00:00 GMT");
  // A year below 1000 still prints with four digits.
  EXPECT_EQ(FormatHttpDate(At(999, 1, 2, 3, 4, 5)), u"Wed, 02 Jan 0999 03:04:05 GMT");
  // Every second of a day prints as itself.
  for (int s = 0; s < 86400; s += 7) {
    // s / 86400.0 adds s seconds; a step of 7 samples 12343 seconds spread across the leap day.
    const String LText = FormatHttpDate(At(2024, 2, 29) + s / 86400.0);
    const String LExpected =
        Format(u"Thu, 29 Feb 2024 %.2d:%.2d:%.2d GMT", {s / 3600, s / 60 % 60, s % 60});
    ASSERT_EQ(LText, LExpected);
  }
}

TEST(IdGlobalProtocolsDate, LocalFormsUseTheMachineOffset) {
  // A POSIX zone string's sign is inverted: "-5:30" is 5:30 east of UTC, so 14:19:37 local is
  // 08:49:37 GMT.
  ScopedTimeZone LZone("XYZ-5:30");
  EXPECT_NEAR(LocalUtcOffset(), (5 * 60 + 30) / 1440.0, Id_OneMs);
  EXPECT_EQ(FormatHttpDateLocal(At(1994, 11, 6, 14, 19, 37)), u"Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatCookieDateLocal(At(1994, 11, 6, 14, 19, 37), true),
            u"Sun, 06-Nov-1994 08:49:37 GMT");
  // "ABC5" lies five hours west, so the offset is -5/24 of a day.
  ScopedTimeZone LWest("ABC5");
  EXPECT_NEAR(LocalUtcOffset(), -5 / 24.0, Id_OneMs);
}

struct ParseCase {
  const char16_t* Text;
  TDateTime Expected;  // 0: unreadable
  const char16_t* Rest;
};

TEST(IdGlobalProtocolsDate, ParsesEveryDateForm) {
  // Rest is the text the parser leaves behind. The year 49 becomes 2049 and 50 becomes 1950. A
  // three-digit year adds 1900, so 107 becomes 2007. 12 AM reads as hour 0, and 1 PM as 13. An ISO
  // fraction keeps milliseconds only, so .12345 becomes 123.
  const ParseCase LCases[] = {
      {u"Sun, 06 Nov 1994 08:49:37 GMT", At(1994, 11, 6, 8, 49, 37), u"GMT"},
      {u"Sunday, 06-Nov-94 08:49:37 GMT", At(1994, 11, 6, 8, 49, 37), u"GMT"},
      {u"Sun Nov  6 08:49:37 1994", At(1994, 11, 6, 8, 49, 37), u""},
      {u"  Sun,06 Nov 1994 08:49:37 +0100 ", At(1994, 11, 6, 8, 49, 37), u"+0100"},
      {u"Sunday, 06-Nov-49 08:49:37 GMT", At(2049, 11, 6, 8, 49, 37), u"GMT"},
      {u"Sunday, 06-Nov-50 08:49:37 GMT", At(1950, 11, 6, 8, 49, 37), u"GMT"},
      {u"06 Nov 107 08:49:37", At(2007, 11, 6, 8, 49, 37), u""},
      {u"Nov 6 1994", At(1994, 11, 6), u""},
      {u"6 Juni 1994", 0, u""},
      {u"6 JUNE 1994 1.2.3", At(1994, 6, 6, 1, 2, 3), u""},
      {u"6 f\u00E9v 1994", At(1994, 2, 6), u""},
      {u"6 Okt 1994 10:00:00 MESZ", At(1994, 10, 6, 10), u"MESZ"},
      {u"Mon, 07 Nov 1994 12:15:00 AM GMT", At(1994, 11, 7, 0, 15), u""},
      {u"Mon, 07 Nov 1994 01:15:00 PM", At(1994, 11, 7, 13, 15), u""},
      {u"Mon, 07 Nov 1994 12:15:00 PM", At(1994, 11, 7, 12, 15), u""},
      {u"2020-01-02T03:04:05Z", At(2020, 1, 2, 3, 4, 5), u"Z"},
      {u"2020-01-02T03:04:05.250+01:00", At(2020, 1, 2, 3, 4, 5, 250), u"+01:00"},
      {u"2020-01-02T03:04:05.5Z", At(2020, 1, 2, 3, 4, 5, 500), u"Z"},
      {u"2020-01-02T03:04:05.12345Z", At(2020, 1, 2, 3, 4, 5, 123), u"Z"},
      {u"2020-01-02T03:04Z", At(2020, 1, 2, 3, 4), u"Z"},
      {u"2020-01-02", At(2020, 1, 2), u""},
      {u"2020-01", At(2020, 1, 1), u""},
      {u"2020", At(2020, 1, 1), u""},
      // Not ISO: nothing after the minutes, or a fraction running to the end.
      {u"2020-01-02T03:04", 0, u""},
      {u"2020-01-02T03:04:05.250", 0, u""},
      {u"2020-13-02T03:04:05Z", 0, u""},
      {u"2021-02-29", 0, u""},
      {u"Sun, 31 Feb 1994 08:49:37 GMT", 0, u""},
      {u"Sun, 06 Nov 1994 25:49:37 GMT", 0, u""},
      {u"Sun, 06 Nov 1994 08:60:37 GMT", 0, u""},
      {u"Sun, 06 Foo 1994 08:49:37 GMT", 0, u""},
      {u"", 0, u""},
      {u"   ", 0, u""},
      {u"garbage", 0, u""},
      {u"Sun,", 0, u""},
      {u"Sun, 06 Nov", 0, u""},
      {u"Sun, 06 Nov GMT", 0, u""},
      // A day that is not a number reads as 1.
      {u"99999999999999 Nov 1994", At(1994, 11, 1), u""},
      {u"06 Nov 99999999999999", 0, u""},
  };
  for (const auto& LC : LCases) {
    SCOPED_TRACE(StringToUtf8(LC.Text));
    String LText = LC.Text;
    // Starts at -1 so that a failed parse visibly resets the date to 0.
    TDateTime LDate = -1;
    const bool LRead = ParseInternetDate(LText, LDate);
    EXPECT_EQ(LRead, LC.Expected != 0);
    EXPECT_NEAR(LDate, LC.Expected, Id_OneMs / 10);
    if (LRead) {
      EXPECT_EQ(LText, LC.Rest);
    }
  }
}

TEST(IdGlobalProtocolsDate, EveryPrefixOfADateIsReadOrRefused) {
  const String LFull = u"Sunday, 06-Nov-94 08:49:37 GMT";
  for (std::size_t n = 0; n <= LFull.size(); ++n) {
    String LText = LFull.substr(0, n);
    TDateTime LDate = -1;
    const bool LRead = ParseInternetDate(LText, LDate);
    if (!LRead) {
      EXPECT_EQ(LDate, 0) << n;
    }
    // Once the year is followed by anything, the date is that of the full text.
    if (n >= 19) {
      // n = 19 is the prefix "Sunday, 06-Nov-94 0".
      ASSERT_TRUE(LRead) << n;
      // floor keeps only the day, since a cut-off time may read differently.
      EXPECT_EQ(std::floor(LDate), At(1994, 11, 6)) << n;
    }
  }
}

TEST(IdGlobalProtocolsDate, ZoneOffsetsAndNames) {
  const struct {
    const char16_t* Text;
    int Minutes;
  } LCases[] = {
      {u"+0100", 60},  {u"+01:00", 60}, {u"+01", 60},    {u"-0500", -300}, {u"-05:30", -330},
      {u"GMT", 0},     {u"Z", 0},       {u"nowhere", 0}, {u"EST", 660},    {u"est", 660},
      {u"EDT", 660},   {u"CST", 630},   {u"CDT", 630},   {u"IST", 60},     {u"BST", 60},
      {u"AMST", -180}, {u"PST", -480},  {u"NPT", 345},   {u"CHADT", 825},  {u" +0200 x", 120},
      {u"+2500", 0},   {u"+0160", 0},   {u"+01:0", 0},   {u"+1", 0},       {u"+ab00", 0},
      {u"", 0},        {u"-", 0},       {u"+01000", 0},
  };
  for (const auto& LC : LCases) {
    // Minutes divided by 1440 gives the offset in days. Signed offsets outside their range, or
    // with the wrong number of digits, give 0, as do unknown names.
    EXPECT_NEAR(ZoneOffsetToTime(LC.Text), LC.Minutes / 1440.0, Id_OneMs / 10)
        << StringToUtf8(LC.Text);
  }
  EXPECT_EQ(ZoneNameToOffset(u"EST"), u"+1100");
  EXPECT_EQ(ZoneNameToOffset(u"ChST"), u"+1000");
  EXPECT_EQ(ZoneNameToOffset(u"UTC"), u"+0000");
  // An unknown or empty name yields "-0000", unlike the "+0000" of UTC.
  EXPECT_EQ(ZoneNameToOffset(u"XXX"), u"-0000");
  EXPECT_EQ(ZoneNameToOffset(u""), u"-0000");
}

TEST(IdGlobalProtocolsDate, DayAndMonthNames) {
  EXPECT_EQ(DayNameToNumber(u"sun"), 1);
  EXPECT_EQ(DayNameToNumber(u"SAT"), 7);
  // Only abbreviations are day names, so "Sunday" gives 0; "sun" gives 1.
  EXPECT_EQ(DayNameToNumber(u"Sunday"), 0);
  EXPECT_EQ(MonthNameToNumber(u"dec"), 12);
  EXPECT_EQ(MonthNameToNumber(u"Sept"), 9);
  EXPECT_EQ(MonthNameToNumber(u"MAI"), 5);
  EXPECT_EQ(MonthNameToNumber(u"AO\u00DBT"), 8);
  EXPECT_EQ(MonthNameToNumber(u"ao\u00FBt"), 8);
  EXPECT_EQ(MonthNameToNumber(u"OKT"), 10);
  EXPECT_EQ(MonthNameToNumber(u"AVG"), 9);
  EXPECT_EQ(MonthNameToNumber(u""), 0);
  // "Janu" is neither an abbreviation nor a full name, so it gives 0.
  EXPECT_EQ(MonthNameToNumber(u"Janu"), 0);
}

TEST(IdGlobalProtocolsDate, InternetDateToLocalAppliesBothOffsets) {
  ScopedTimeZone LZone("XYZ-2");
  const TDateTime LLocal = 2 / 24.0;
  // The +01:00 offset is taken off (03:04 becomes 02:04 UTC), and then the two local hours are
  // added.
  EXPECT_NEAR(InternetDateToLocal(u"2020-01-02T03:04:05.250+01:00"),
              At(2020, 1, 2, 2, 4, 5, 250) + LLocal, Id_OneMs / 10);
  EXPECT_NEAR(InternetDateToLocal(u"Sun, 06 Nov 1994 08:49:37 GMT"),
              At(1994, 11, 6, 8, 49, 37) + LLocal, Id_OneMs / 10);
  // EST counts as +11:00 in this table, so 08:49 falls back 11 hours to 21:49 of the day before.
  EXPECT_NEAR(InternetDateToLocal(u"Sun, 06 Nov 1994 08:49:37 EST"),
              At(1994, 11, 5, 21, 49, 37) + LLocal, Id_OneMs / 10);
  // -0500 adds five hours: 08:49 becomes 13:49 UTC.
  EXPECT_NEAR(InternetDateToLocal(u"Sun, 06 Nov 1994 08:49:37 -0500"),
              At(1994, 11, 6, 13, 49, 37) + LLocal, Id_OneMs / 10);
  EXPECT_EQ(InternetDateToLocal(u"not a date"), 0);
  EXPECT_EQ(InternetDateToLocal(u""), 0);
}

TEST(IdGlobalProtocolsDate, CookieDates) {
  // UTC0 makes local time equal UTC, so cookie results compare directly with At.
  ScopedTimeZone LZone("UTC0");
  const struct {
    const char16_t* Text;
    TDateTime Expected;
  } LCases[] = {
      {u"Wed, 09 Jun 2021 10:18:14 GMT", At(2021, 6, 9, 10, 18, 14)},
      {u"Wed, 09-Jun-21 10:18:14 GMT", At(2021, 6, 9, 10, 18, 14)},
      {u"Wed Jun 09 10:18:14 2021", At(2021, 6, 9, 10, 18, 14)},
      {u"09 june 1970 1:2:3", At(1970, 6, 9, 1, 2, 3)},
      {u"9 6 69 23:59:59", At(2069, 6, 9, 23, 59, 59)},
      {u"Thu, 01-Jan-1970 00:00:00 GMT;", At(1970, 1, 1)},
      {u"09 Jun 2021", 0},
      {u"09 Jun 1600 10:18:14", 0},
      {u"09 Jun 2021 10:18:145", 0},
      {u"09 Jun 2021 24:00:00", 0},
      {u"30 Feb 2021 10:18:14", 0},
      {u"32 Jun 2021 10:18:14", 0},
      {u"009 Jun 2021 10:18:14", 0},
      {u"09 13 2021 10:18:14", 0},
      {u"", 0},
      {u";;;,,,", 0},
      {u"10:18:14", 0},
  };
  for (const auto& LC : LCases) {
    // "9 6 69" reads the month as a number and 69 as 2069. A missing time, the year 1600, a
    // three-digit second or day, hour 24, and 30 February all give 0.
    EXPECT_NEAR(CookieDateToLocal(LC.Text), LC.Expected, Id_OneMs / 10) << StringToUtf8(LC.Text);
  }
}

TEST(IdGlobalProtocolsDate, MalformedInputGivesZero) {
  for (const char16_t* LText :
       {u"\u0000", u"-", u"--", u"- -", u"Mon,", u"Mon, ", u"Mon,-", u"1-", u"-1", u"Nov",
        u"Nov Nov Nov", u"1 1 1 1:1:1", u"0000-00-00T00:00:00Z", u"9999-12-31T23:59:60Z",
        u"1994-11-06T08:49:37.9999999999999999999999999Z", u"AM PM", u"01 Jan 2000 AM",
        u"01 Jan 2000 :::: PM", u"01 Jan 2000 ...."}) {
    String LText1 = LText;
    TDateTime LDate = 0;
    // These inputs must only return without crashing or hanging; their results are not checked.
    ParseInternetDate(LText1, LDate);
    InternetDateToLocal(LText);
    CookieDateToLocal(LText);
    ZoneOffsetToTime(LText);
  }
  String LNothing = u"Nov Nov Nov";
  TDateTime LDate = -1;
  // Three month names with no day or year still fail and store 0.
  EXPECT_FALSE(ParseInternetDate(LNothing, LDate));
  EXPECT_EQ(LDate, 0);
}

}  // namespace
}  // namespace lanvex
