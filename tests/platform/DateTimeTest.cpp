/*
 * Checks the date and time conversions: serial day numbers against calendar dates, rejection of
 * impossible fields, millisecond rounding on decode, times before day zero, Unix seconds, the
 * clock against the local offset, and the tick counter with sleep. Each case encodes and decodes
 * through the public functions, so a failure points at one direction of the conversion.
 */
#include "platform/DateTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

namespace lanvex {
namespace {

TEST(DateTimeTest, KnownDatesEncodeToTheirDayNumbers) {
  struct Case {
    int Year, Month, Day;
    double Serial;
    int DayOfWeek;
  };
  // Serial 0 is 1899-12-30 and each day adds one, negative before it; the day of week counts
  // Sunday as 1 and Saturday as 7, so 1899-12-30 gives 7 and 1970-01-01 gives 5.
  const Case LCases[] = {
      {1899, 12, 30, 0, 7},    {1899, 12, 31, 1, 1},    {1900, 1, 1, 2, 2},
      {1970, 1, 1, 25569, 5},  {2000, 2, 29, 36585, 3}, {2021, 3, 1, 44256, 2},
      {1899, 12, 29, -1, 6},   {1, 1, 1, -693593, 2},   {9999, 12, 31, 2958465, 6},
      {1994, 11, 6, 34644, 1},
  };
  for (const Case& c : LCases) {
    EXPECT_EQ(EncodeDate(c.Year, c.Month, c.Day), c.Serial) << c.Year << "-" << c.Month;
    int y = 0, m = 0, d = 0;
    DecodeDate(c.Serial, y, m, d);
    EXPECT_EQ((std::vector<int>{y, m, d}), (std::vector<int>{c.Year, c.Month, c.Day}));
    // Adds 18:00 on the side away from zero: a negative serial stores its time below the day
    // number (as -1.25 is 1899-12-29 06:00), so -0.75 keeps the value inside the same day.
    EXPECT_EQ(DayOfWeek(c.Serial + (c.Serial < 0 ? -0.75 : 0.75)), c.DayOfWeek)
        << c.Year << "-" << c.Month;
  }
}

TEST(DateTimeTest, ImpossibleDatesAndTimesFail) {
  TDateTime v = 123;
  EXPECT_FALSE(TryEncodeDate(2021, 2, 29, v));
  EXPECT_FALSE(TryEncodeDate(1900, 2, 29, v));  // not a leap year
  EXPECT_TRUE(TryEncodeDate(2000, 2, 29, v));
  EXPECT_FALSE(TryEncodeDate(2021, 13, 1, v));
  // Years outside 1 to 9999 are refused, matching the first and last cases of the table above.
  EXPECT_FALSE(TryEncodeDate(0, 1, 1, v));
  EXPECT_FALSE(TryEncodeDate(10000, 1, 1, v));
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, v));
  EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, v));
  EXPECT_FALSE(TryEncodeTime(0, 0, 60, 0, v));
  EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, v));
  EXPECT_FALSE(TryEncodeDateTime(2021, 4, 31, 0, 0, 0, 0, v));
  // The non-Try forms raise EConvertError on the same inputs instead of returning false.
  try {
    EncodeDate(2021, 4, 31);
    ADD_FAILURE() << "no failure";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"Invalid argument to date encode");
  }
  try {
    EncodeTime(25, 0, 0, 0);
    ADD_FAILURE() << "no failure";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"Invalid argument to time encode");
  }
}

TEST(DateTimeTest, DecodingRoundsToTheNearestMillisecond) {
  // 05:06:07 is not exact in binary: the stored fraction lies just below it.
  const TDateTime v = EncodeDate(2021, 3, 1) + EncodeTime(5, 6, 7, 0);
  int h = 0, LMi = 0, s = 0, LMs = 0;
  DecodeTime(v, h, LMi, s, LMs);
  EXPECT_EQ((std::vector<int>{h, LMi, s, LMs}), (std::vector<int>{5, 6, 7, 0}));

  // A value a hair before midnight rounds into the next day, date included.
  const TDateTime LLate = EncodeDate(2021, 12, 31) + 0.9999999999;
  int y = 0, LMo = 0, d = 0;
  DecodeDateTime(LLate, y, LMo, d, h, LMi, s, LMs);
  EXPECT_EQ((std::vector<int>{y, LMo, d, h, LMi, s, LMs}),
            (std::vector<int>{2022, 1, 1, 0, 0, 0, 0}));

  // Every second of a day survives the round trip.
  for (int LSec = 0; LSec < Id_SecsPerDay; LSec += 7) {
    const TDateTime t = EncodeTime(LSec / 3600, LSec / 60 % 60, LSec % 60, 0);
    DecodeTime(EncodeDate(1994, 11, 6) + t, h, LMi, s, LMs);
    ASSERT_EQ(h * 3600 + LMi * 60 + s, LSec);
    ASSERT_EQ(LMs, 0);
  }
}

TEST(DateTimeTest, DatesBeforeTheEpochKeepTheTimeAwayFromZero) {
  // Day -1 plus 06:00 (0.25) is stored as -1 - 0.25, not -1 + 0.25.
  const TDateTime v = EncodeDateTime(1899, 12, 29, 6, 0, 0, 0);
  EXPECT_DOUBLE_EQ(v, -1.25);
  int y = 0, LMo = 0, d = 0, h = 0, LMi = 0, s = 0, LMs = 0;
  DecodeDateTime(v, y, LMo, d, h, LMi, s, LMs);
  EXPECT_EQ((std::vector<int>{y, LMo, d, h}), (std::vector<int>{1899, 12, 29, 6}));
}

TEST(DateTimeTest, UnixTimeAndTheClockAgree) {
  EXPECT_EQ(UnixToDateTime(0), 25569.0);
  EXPECT_EQ(DateTimeToUnix(EncodeDateTime(2021, 3, 1, 5, 6, 7, 0)), 1614575167);
  // 18367 is 5*3600 + 6*60 + 7, the seconds of 05:06:07.
  EXPECT_EQ(UnixToDateTime(1614575167), EncodeDate(2021, 3, 1) + 18367.0 / Id_SecsPerDay);

  const std::time_t LBefore = std::time(nullptr);
  const TDateTime LUtc = NowUTC();
  const std::time_t LAfter = std::time(nullptr);
  EXPECT_GE(DateTimeToUnix(LUtc), LBefore);
  // One second of slack above the later reading allows the converted value to land on the
  // following whole second.
  EXPECT_LE(DateTimeToUnix(LUtc), LAfter + 1);

  int LOffset = 0;
  ASSERT_TRUE(TryLocalUtcOffsetSeconds(LOffset));
  const double LOffsetDays = static_cast<double>(LOffset) / Id_SecsPerDay;
  // Now and NowUTC are read at different instants, so two seconds of drift are allowed here, while
  // the pure conversions below must agree to within 1e-9 days.
  EXPECT_NEAR(Now() - NowUTC(), LOffsetDays, 2.0 / Id_SecsPerDay);
  EXPECT_NEAR(UTCTimeToLocal(LUtc) - LUtc, LOffsetDays, 1e-9);
  EXPECT_NEAR(LocalTimeToUTC(UTCTimeToLocal(LUtc)), LUtc, 1e-9);
}

TEST(DateTimeTest, TickCountIsMonotonicAndSleepWaitsAtLeastItsTime) {
  const std::uint64_t LT0 = PlatformTickCount64();
  PlatformSleep(30);
  const std::uint64_t LT1 = PlatformTickCount64();
  // Unsigned subtraction is fine because the second reading is never expected below the first.
  EXPECT_GE(LT1 - LT0, 30u);
  EXPECT_GE(PlatformTickCount64(), LT1);
}

}  // namespace
}  // namespace lanvex
