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
  const Case cases[] = {
      {1899, 12, 30, 0, 7},    {1899, 12, 31, 1, 1},    {1900, 1, 1, 2, 2},
      {1970, 1, 1, 25569, 5},  {2000, 2, 29, 36585, 3}, {2021, 3, 1, 44256, 2},
      {1899, 12, 29, -1, 6},   {1, 1, 1, -693593, 2},   {9999, 12, 31, 2958465, 6},
      {1994, 11, 6, 34644, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeDate(c.Year, c.Month, c.Day), c.Serial) << c.Year << "-" << c.Month;
    int y = 0, m = 0, d = 0;
    DecodeDate(c.Serial, y, m, d);
    EXPECT_EQ((std::vector<int>{y, m, d}), (std::vector<int>{c.Year, c.Month, c.Day}));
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
  EXPECT_FALSE(TryEncodeDate(0, 1, 1, v));
  EXPECT_FALSE(TryEncodeDate(10000, 1, 1, v));
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, v));
  EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, v));
  EXPECT_FALSE(TryEncodeTime(0, 0, 60, 0, v));
  EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, v));
  EXPECT_FALSE(TryEncodeDateTime(2021, 4, 31, 0, 0, 0, 0, v));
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
  int h = 0, mi = 0, s = 0, ms = 0;
  DecodeTime(v, h, mi, s, ms);
  EXPECT_EQ((std::vector<int>{h, mi, s, ms}), (std::vector<int>{5, 6, 7, 0}));

  // A value a hair before midnight rounds into the next day, date included.
  const TDateTime late = EncodeDate(2021, 12, 31) + 0.9999999999;
  int y = 0, mo = 0, d = 0;
  DecodeDateTime(late, y, mo, d, h, mi, s, ms);
  EXPECT_EQ((std::vector<int>{y, mo, d, h, mi, s, ms}), (std::vector<int>{2022, 1, 1, 0, 0, 0, 0}));

  // Every second of a day survives the round trip.
  for (int sec = 0; sec < SecsPerDay; sec += 7) {
    const TDateTime t = EncodeTime(sec / 3600, sec / 60 % 60, sec % 60, 0);
    DecodeTime(EncodeDate(1994, 11, 6) + t, h, mi, s, ms);
    ASSERT_EQ(h * 3600 + mi * 60 + s, sec);
    ASSERT_EQ(ms, 0);
  }
}

TEST(DateTimeTest, DatesBeforeTheEpochKeepTheTimeAwayFromZero) {
  const TDateTime v = EncodeDateTime(1899, 12, 29, 6, 0, 0, 0);
  EXPECT_DOUBLE_EQ(v, -1.25);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  DecodeDateTime(v, y, mo, d, h, mi, s, ms);
  EXPECT_EQ((std::vector<int>{y, mo, d, h}), (std::vector<int>{1899, 12, 29, 6}));
}

TEST(DateTimeTest, UnixTimeAndTheClockAgree) {
  EXPECT_EQ(UnixToDateTime(0), 25569.0);
  EXPECT_EQ(DateTimeToUnix(EncodeDateTime(2021, 3, 1, 5, 6, 7, 0)), 1614575167);
  EXPECT_EQ(UnixToDateTime(1614575167), EncodeDate(2021, 3, 1) + 18367.0 / SecsPerDay);

  const std::time_t before = std::time(nullptr);
  const TDateTime utc = NowUTC();
  const std::time_t after = std::time(nullptr);
  EXPECT_GE(DateTimeToUnix(utc), before);
  EXPECT_LE(DateTimeToUnix(utc), after + 1);

  int offset = 0;
  ASSERT_TRUE(TryLocalUtcOffsetSeconds(offset));
  const double offsetDays = static_cast<double>(offset) / SecsPerDay;
  EXPECT_NEAR(Now() - NowUTC(), offsetDays, 2.0 / SecsPerDay);
  EXPECT_NEAR(UTCTimeToLocal(utc) - utc, offsetDays, 1e-9);
  EXPECT_NEAR(LocalTimeToUTC(UTCTimeToLocal(utc)), utc, 1e-9);
}

TEST(DateTimeTest, TickCountIsMonotonicAndSleepWaitsAtLeastItsTime) {
  const std::uint64_t t0 = PlatformTickCount64();
  PlatformSleep(30);
  const std::uint64_t t1 = PlatformTickCount64();
  EXPECT_GE(t1 - t0, 30u);
  EXPECT_GE(PlatformTickCount64(), t1);
}

}  // namespace
}  // namespace lanvex
