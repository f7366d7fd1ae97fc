/*
 * Converts between calendar fields and day-count values, reads the wall and monotonic clocks, and
 * sleeps. Encoding turns a date into days since 1970 with a March-based calendar of 400-year eras,
 * then shifts it by 25569. Decoding goes through SplitDateTime, which rounds to the millisecond
 * and separates the signed day from the time of day, and then through the inverse calendar. Local
 * time adds the zone offset at a second, taken from localtime_r through a thread-local cache
 * backed by a shared one and checked against what tzset last read. On a fiber, sleeping is left to
 * the fiber's host.
 */
#include "platform/DateTime.h"

#include "platform/Fiber.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <optional>

#include "platform/SecondCache.h"

namespace lanvex {
namespace {

// Days from 1970-01-01 of a proleptic Gregorian date (exact for every year of 1..9999).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months 13 and 14 of the previous year, so the leap day falls
  // last. Trace 1970-01-01: y becomes 1969, era 4, year of era 369, day of year 306, day of era
  // 135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2 ? 1 : 0;
  // Floor division for negative years, since / truncates toward zero; an era is 400 years of
  // 146097 days.
  const std::int64_t LEra = (y >= 0 ? y : y - 399) / 400;
  const auto LYoe = static_cast<unsigned>(y - LEra * 400);
  // The day of the year counts from 1 March: month index 0 is March, and (153*index+2)/5 gives the
  // days before each month, 0, 31, 61 and so on.
  const unsigned LDoy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned LDoe = LYoe * 365 + LYoe / 4 - LYoe / 100 + LDoy;
  return LEra * 146097 + static_cast<std::int64_t>(LDoe) - 719468;
}

// Inverse of DaysFromCivil: it finds the era, the day within it, the year of the era with the leap
// days removed, then month and day counted from March. For z = 0 this gives day of era 135080,
// year 369, day of year 306, month index 10, so 1970-01-01.
void CivilFromDays(std::int64_t z, int& VYear, int& VMonth, int& VDay) {
  z += 719468;
  const std::int64_t LEra = (z >= 0 ? z : z - 146096) / 146097;
  const auto LDoe = static_cast<unsigned>(z - LEra * 146097);
  const unsigned LYoe = (LDoe - LDoe / 1460 + LDoe / 36524 - LDoe / 146096) / 365;
  const unsigned LDoy = LDoe - (365 * LYoe + LYoe / 4 - LYoe / 100);
  const unsigned LMp = (5 * LDoy + 2) / 153;
  const unsigned d = LDoy - (153 * LMp + 2) / 5 + 1;
  const unsigned m = LMp < 10 ? LMp + 3 : LMp - 9;
  // January and February belong to the next civil year, which undoes the shift in DaysFromCivil.
  VYear = static_cast<int>(static_cast<std::int64_t>(LYoe) + LEra * 400 + (m <= 2 ? 1 : 0));
  VMonth = static_cast<int>(m);
  VDay = static_cast<int>(d);
}

constexpr std::int64_t Id_EpochDaysFrom1970 = 25569;  // 1899-12-30 is 25569 days before 1970
// Beyond year 9999 in either direction; keeps the rounding below in range for any input.
constexpr double Id_MaxAbsDays = 3.0e6;

// Splits a value into its day number (signed, toward zero like the date part) and the
// millisecond of the day, after rounding to the nearest millisecond.
void SplitDateTime(TDateTime AValue, std::int64_t& VDays, std::int64_t& VMSecOfDay) {
  double a = std::fabs(AValue);
  // NaN becomes 0, and infinity or any value past the limit becomes the limit, so llround always
  // gets a value that fits int64.
  if (!std::isfinite(a) || a > Id_MaxAbsDays) a = std::isfinite(a) ? Id_MaxAbsDays : 0.0;
  // Trace -1.25: a is 1.25, the total is 108000000 ms, which gives day 1 and 21600000 ms (06:00).
  const std::int64_t LTotal = std::llround(a * static_cast<double>(Id_MSecsPerDay));
  VDays = LTotal / Id_MSecsPerDay;
  VMSecOfDay = LTotal % Id_MSecsPerDay;
  // Only the day takes the sign back; the millisecond of the day stays positive, so -1.25 decodes
  // as day -1 at 06:00.
  if (AValue < 0) VDays = -VDays;
}

struct timespec WallClock() {
  // Zero-initialised, so a failing clock_gettime yields the Unix epoch.
  struct timespec LTs {};
  ::clock_gettime(CLOCK_REALTIME, &LTs);
  return LTs;
}

TDateTime FromUnixMs(std::int64_t AUnixMs) {
  // Example: 86400000 ms is one day, giving 25570.0, which is 1970-01-02.
  return static_cast<double>(AUnixMs) / static_cast<double>(Id_MSecsPerDay) + Id_UnixDateDelta;
}

// The zone's offset at a second. localtime_r takes the zone lock and walks the zone's rules, and
// a request asks up to three times, so the answer is kept for its second, together with what
// tzset() last read, so that a zone set within the second is seen at once.
struct TZoneOffset {
  // Empty when localtime_r failed for that second.
  std::optional<int> Seconds;
  long Zone = 0;
  int Daylight = 0;
  // SameZone compares these by address, not by text.
  const char* Names[2] = {nullptr, nullptr};

  bool SameZone(const TZoneOffset& AOther) const {
    return Zone == AOther.Zone && Daylight == AOther.Daylight && Names[0] == AOther.Names[0] &&
           Names[1] == AOther.Names[1];
  }
};

// What tzset() last read, without an offset.
TZoneOffset CurrentZone() {
  TZoneOffset LResult;
  LResult.Zone = ::timezone;
  LResult.Daylight = ::daylight;
  LResult.Names[0] = ::tzname[0];
  LResult.Names[1] = ::tzname[1];
  return LResult;
}

TZoneOffset ZoneOffsetAt(std::int64_t ASecond) {
  const auto LAt = static_cast<std::time_t>(ASecond);
  struct tm LLocal {};
  const bool LKnown = ::localtime_r(&LAt, &LLocal) != nullptr;
  TZoneOffset LResult = CurrentZone();
  if (LKnown) LResult.Seconds = static_cast<int>(LLocal.tm_gmtoff);
  return LResult;
}

// This thread's cache is read first. On a miss it asks the process-wide cache, which computes the
// value with ZoneOffsetAt. Returns false when localtime_r failed.
bool OffsetAtSecond(std::time_t ASecond, int& VSeconds) {
  static TSecondCache<TZoneOffset> LOffsets;
  thread_local TLocalSecondCache<TZoneOffset> LLocal;
  TZoneOffset LOffset = LLocal.Get(static_cast<std::int64_t>(ASecond), [](std::int64_t ASec) {
    return LOffsets.Get(ASec, ZoneOffsetAt);
  });
  // An entry computed before a later tzset is not used; the offset is computed again and not
  // stored.
  if (!LOffset.SameZone(CurrentZone())) LOffset = ZoneOffsetAt(static_cast<std::int64_t>(ASecond));
  if (!LOffset.Seconds) return false;
  VSeconds = *LOffset.Seconds;
  return true;
}

int OffsetNowSeconds() {
  int LSeconds = 0;
  return TryLocalUtcOffsetSeconds(LSeconds) ? LSeconds : 0;
}

}  // namespace

bool IsLeapYear(int AYear) {
  // Example: 1900 is not a leap year, and 2000 is.
  return AYear % 4 == 0 && (AYear % 100 != 0 || AYear % 400 == 0);
}

int DaysInMonth(int AYear, int AMonth) {
  static constexpr int LDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Returns 0 for a month out of range, and TryEncodeDate treats any day as too large for it.
  if (AMonth < 1 || AMonth > 12) return 0;
  return AMonth == 2 && IsLeapYear(AYear) ? 29 : LDays[AMonth - 1];
}

bool TryEncodeDate(int AYear, int AMonth, int ADay, TDateTime& VDate) {
  if (AYear < 1 || AYear > 9999 || AMonth < 1 || AMonth > 12 || ADay < 1 ||
      ADay > DaysInMonth(AYear, AMonth)) {
    return false;
  }
  // Example: 1970-01-01 is day 0 from 1970, so the value is 25569.0.
  VDate = static_cast<TDateTime>(
      DaysFromCivil(AYear, static_cast<unsigned>(AMonth), static_cast<unsigned>(ADay)) +
      Id_EpochDaysFrom1970);
  return true;
}

bool TryEncodeTime(int AHour, int AMin, int ASec, int AMSec, TDateTime& VTime) {
  if (AHour < 0 || AHour > 23 || AMin < 0 || AMin > 59 || ASec < 0 || ASec > 59 || AMSec < 0 ||
      AMSec > 999) {
    return false;
  }
  // Example: 23:59:59.999 gives 86399999 ms, a fraction just below 1.
  const std::int64_t LMs = ((AHour * 60LL + AMin) * 60 + ASec) * 1000 + AMSec;
  VTime = static_cast<double>(LMs) / static_cast<double>(Id_MSecsPerDay);
  return true;
}

TDateTime EncodeDate(int AYear, int AMonth, int ADay) {
  TDateTime LResult = 0;
  if (!TryEncodeDate(AYear, AMonth, ADay, LResult)) {
    throw EConvertError(u"Invalid argument to date encode");
  }
  return LResult;
}

TDateTime EncodeTime(int AHour, int AMin, int ASec, int AMSec) {
  TDateTime LResult = 0;
  if (!TryEncodeTime(AHour, AMin, ASec, AMSec, LResult)) {
    throw EConvertError(u"Invalid argument to time encode");
  }
  return LResult;
}

bool TryEncodeDateTime(int AYear, int AMonth, int ADay, int AHour, int AMin, int ASec, int AMSec,
                       TDateTime& VValue) {
  TDateTime LDate = 0;
  TDateTime LTime = 0;
  if (!TryEncodeDate(AYear, AMonth, ADay, LDate) ||
      !TryEncodeTime(AHour, AMin, ASec, AMSec, LTime)) {
    return false;
  }
  // Example: 1899-12-29 06:00 gives -1 - 0.25 = -1.25, which SplitDateTime reads back as day -1 at
  // 06:00.
  VValue = LDate < 0 ? LDate - LTime : LDate + LTime;
  return true;
}

TDateTime EncodeDateTime(int AYear, int AMonth, int ADay, int AHour, int AMin, int ASec,
                         int AMSec) {
  // The date is encoded first, so a bad date raises the date message even when the time is also
  // bad.
  const TDateTime LDate = EncodeDate(AYear, AMonth, ADay);
  const TDateTime LTime = EncodeTime(AHour, AMin, ASec, AMSec);
  return LDate < 0 ? LDate - LTime : LDate + LTime;
}

void DecodeDate(TDateTime AValue, int& VYear, int& VMonth, int& VDay) {
  std::int64_t LDays = 0;
  std::int64_t LMs = 0;
  SplitDateTime(AValue, LDays, LMs);
  CivilFromDays(LDays - Id_EpochDaysFrom1970, VYear, VMonth, VDay);
}

void DecodeTime(TDateTime AValue, int& VHour, int& VMin, int& VSec, int& VMSec) {
  std::int64_t LDays = 0;
  std::int64_t LMs = 0;
  SplitDateTime(AValue, LDays, LMs);
  // Hours stay within 0..23 because SplitDateTime keeps the millisecond below Id_MSecsPerDay.
  VMSec = static_cast<int>(LMs % 1000);
  LMs /= 1000;
  VSec = static_cast<int>(LMs % 60);
  LMs /= 60;
  VMin = static_cast<int>(LMs % 60);
  VHour = static_cast<int>(LMs / 60);
}

void DecodeDateTime(TDateTime AValue, int& VYear, int& VMonth, int& VDay, int& VHour, int& VMin,
                    int& VSec, int& VMSec) {
  DecodeDate(AValue, VYear, VMonth, VDay);
  // Both parts round the same way, so a value a fraction of a millisecond before midnight decodes
  // as the next day at 00:00.
  DecodeTime(AValue, VHour, VMin, VSec, VMSec);
}

// Adding 13, which is 6 modulo 7, maps day 0 to 7 and keeps C++'s negative remainders
// non-negative: day 1 gives 1 (Sunday) and day -1 gives 6.
int DayOfWeek(TDateTime AValue) {
  std::int64_t LDays = 0;
  std::int64_t LMs = 0;
  SplitDateTime(AValue, LDays, LMs);
  // Day 0, 30 December 1899, was a Saturday.
  return static_cast<int>(((LDays % 7) + 13) % 7) + 1;
}

TDateTime UnixToDateTime(std::int64_t AUnixTime) {
  return FromUnixMs(AUnixTime * 1000);
}

std::int64_t DateTimeToUnix(TDateTime AValue) {
  // Rounds to the nearest second: Id_UnixDateDelta + 0.5 gives 43200.
  return std::llround((AValue - Id_UnixDateDelta) * static_cast<double>(Id_SecsPerDay));
}

TDateTime Now() {
  const struct timespec LTs = WallClock();
  int LOffset = 0;
  // With no offset known, Now returns the same value as NowUTC.
  if (!OffsetAtSecond(LTs.tv_sec, LOffset)) LOffset = 0;
  // Nanoseconds are truncated to whole milliseconds.
  return FromUnixMs((static_cast<std::int64_t>(LTs.tv_sec) + LOffset) * 1000 +
                    LTs.tv_nsec / 1000000);
}

TDateTime NowUTC() {
  const struct timespec LTs = WallClock();
  return FromUnixMs(static_cast<std::int64_t>(LTs.tv_sec) * 1000 + LTs.tv_nsec / 1000000);
}

bool TryLocalUtcOffsetSeconds(int& VSeconds) {
  const std::time_t LNow = std::time(nullptr);
  // time() returns -1 on failure.
  return LNow != static_cast<std::time_t>(-1) && OffsetAtSecond(LNow, VSeconds);
}

TDateTime LocalTimeToUTC(TDateTime AValue) {
  // The offset is the current one for any value passed in.
  return AValue - static_cast<double>(OffsetNowSeconds()) / static_cast<double>(Id_SecsPerDay);
}

TDateTime UTCTimeToLocal(TDateTime AValue) {
  return AValue + static_cast<double>(OffsetNowSeconds()) / static_cast<double>(Id_SecsPerDay);
}

std::uint64_t PlatformTickCount64() {
  struct timespec LTs {};
  ::clock_gettime(CLOCK_MONOTONIC, &LTs);
  return static_cast<std::uint64_t>(LTs.tv_sec) * 1000u +
         static_cast<std::uint64_t>(LTs.tv_nsec) / 1000000u;
}

void PlatformSleep(std::uint32_t AMilliseconds) {
  // On a fiber only the fiber sleeps; its thread serves the others meanwhile.
  if (TFiber* LFiber = CurrentFiber()) {
    // The host's Sleep suspends only this fiber.
    LFiber->Host()->Sleep(AMilliseconds);
    return;
  }
  struct timespec LRequest {};
  LRequest.tv_sec = static_cast<std::time_t>(AMilliseconds / 1000);
  // An interrupted nanosleep resumes with the time still remaining; any other failure ends the
  // wait early.
  LRequest.tv_nsec = static_cast<long>(AMilliseconds % 1000) * 1000000L;
  struct timespec LRemaining {};
  while (::nanosleep(&LRequest, &LRemaining) != 0 && errno == EINTR) LRequest = LRemaining;
}

}  // namespace lanvex
