#include "platform/DateTime.h"

#include <cerrno>
#include <cmath>
#include <ctime>

namespace lanvex {
namespace {

// Days from 1970-01-01 of a proleptic Gregorian date (exact for every year of 1..9999).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& VYear, int& VMonth, int& VDay) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  VYear = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0));
  VMonth = static_cast<int>(m);
  VDay = static_cast<int>(d);
}

constexpr std::int64_t EpochDaysFrom1970 = 25569;  // 1899-12-30 is 25569 days before 1970
// Beyond year 9999 in either direction; keeps the rounding below in range for any input.
constexpr double MaxAbsDays = 3.0e6;

// Splits a value into its day number (signed, toward zero like the date part) and the
// millisecond of the day, after rounding to the nearest millisecond.
void SplitDateTime(TDateTime AValue, std::int64_t& VDays, std::int64_t& VMSecOfDay) {
  double a = std::fabs(AValue);
  if (!std::isfinite(a) || a > MaxAbsDays) a = std::isfinite(a) ? MaxAbsDays : 0.0;
  const std::int64_t total = std::llround(a * static_cast<double>(MSecsPerDay));
  VDays = total / MSecsPerDay;
  VMSecOfDay = total % MSecsPerDay;
  if (AValue < 0) VDays = -VDays;
}

struct timespec WallClock() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

TDateTime FromUnixMs(std::int64_t AUnixMs) {
  return static_cast<double>(AUnixMs) / static_cast<double>(MSecsPerDay) + UnixDateDelta;
}

int OffsetNowSeconds() {
  int seconds = 0;
  return TryLocalUtcOffsetSeconds(seconds) ? seconds : 0;
}

}  // namespace

bool IsLeapYear(int AYear) {
  return AYear % 4 == 0 && (AYear % 100 != 0 || AYear % 400 == 0);
}

int DaysInMonth(int AYear, int AMonth) {
  static constexpr int Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (AMonth < 1 || AMonth > 12) return 0;
  return AMonth == 2 && IsLeapYear(AYear) ? 29 : Days[AMonth - 1];
}

bool TryEncodeDate(int AYear, int AMonth, int ADay, TDateTime& VDate) {
  if (AYear < 1 || AYear > 9999 || AMonth < 1 || AMonth > 12 || ADay < 1 ||
      ADay > DaysInMonth(AYear, AMonth)) {
    return false;
  }
  VDate = static_cast<TDateTime>(
      DaysFromCivil(AYear, static_cast<unsigned>(AMonth), static_cast<unsigned>(ADay)) +
      EpochDaysFrom1970);
  return true;
}

bool TryEncodeTime(int AHour, int AMin, int ASec, int AMSec, TDateTime& VTime) {
  if (AHour < 0 || AHour > 23 || AMin < 0 || AMin > 59 || ASec < 0 || ASec > 59 || AMSec < 0 ||
      AMSec > 999) {
    return false;
  }
  const std::int64_t ms = ((AHour * 60LL + AMin) * 60 + ASec) * 1000 + AMSec;
  VTime = static_cast<double>(ms) / static_cast<double>(MSecsPerDay);
  return true;
}

TDateTime EncodeDate(int AYear, int AMonth, int ADay) {
  TDateTime result = 0;
  if (!TryEncodeDate(AYear, AMonth, ADay, result)) {
    throw EConvertError(u"Invalid argument to date encode");
  }
  return result;
}

TDateTime EncodeTime(int AHour, int AMin, int ASec, int AMSec) {
  TDateTime result = 0;
  if (!TryEncodeTime(AHour, AMin, ASec, AMSec, result)) {
    throw EConvertError(u"Invalid argument to time encode");
  }
  return result;
}

bool TryEncodeDateTime(int AYear, int AMonth, int ADay, int AHour, int AMin, int ASec, int AMSec,
                       TDateTime& VValue) {
  TDateTime date = 0;
  TDateTime time = 0;
  if (!TryEncodeDate(AYear, AMonth, ADay, date) || !TryEncodeTime(AHour, AMin, ASec, AMSec, time)) {
    return false;
  }
  VValue = date < 0 ? date - time : date + time;
  return true;
}

TDateTime EncodeDateTime(int AYear, int AMonth, int ADay, int AHour, int AMin, int ASec,
                         int AMSec) {
  const TDateTime date = EncodeDate(AYear, AMonth, ADay);
  const TDateTime time = EncodeTime(AHour, AMin, ASec, AMSec);
  return date < 0 ? date - time : date + time;
}

void DecodeDate(TDateTime AValue, int& VYear, int& VMonth, int& VDay) {
  std::int64_t days = 0;
  std::int64_t ms = 0;
  SplitDateTime(AValue, days, ms);
  CivilFromDays(days - EpochDaysFrom1970, VYear, VMonth, VDay);
}

void DecodeTime(TDateTime AValue, int& VHour, int& VMin, int& VSec, int& VMSec) {
  std::int64_t days = 0;
  std::int64_t ms = 0;
  SplitDateTime(AValue, days, ms);
  VMSec = static_cast<int>(ms % 1000);
  ms /= 1000;
  VSec = static_cast<int>(ms % 60);
  ms /= 60;
  VMin = static_cast<int>(ms % 60);
  VHour = static_cast<int>(ms / 60);
}

void DecodeDateTime(TDateTime AValue, int& VYear, int& VMonth, int& VDay, int& VHour, int& VMin,
                    int& VSec, int& VMSec) {
  DecodeDate(AValue, VYear, VMonth, VDay);
  DecodeTime(AValue, VHour, VMin, VSec, VMSec);
}

int DayOfWeek(TDateTime AValue) {
  std::int64_t days = 0;
  std::int64_t ms = 0;
  SplitDateTime(AValue, days, ms);
  // Day 0, 30 December 1899, was a Saturday.
  return static_cast<int>(((days % 7) + 13) % 7) + 1;
}

TDateTime UnixToDateTime(std::int64_t AUnixTime) {
  return FromUnixMs(AUnixTime * 1000);
}

std::int64_t DateTimeToUnix(TDateTime AValue) {
  return std::llround((AValue - UnixDateDelta) * static_cast<double>(SecsPerDay));
}

TDateTime Now() {
  const struct timespec ts = WallClock();
  struct tm local {};
  const std::int64_t offset = ::localtime_r(&ts.tv_sec, &local) != nullptr ? local.tm_gmtoff : 0;
  return FromUnixMs((static_cast<std::int64_t>(ts.tv_sec) + offset) * 1000 + ts.tv_nsec / 1000000);
}

TDateTime NowUTC() {
  const struct timespec ts = WallClock();
  return FromUnixMs(static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

bool TryLocalUtcOffsetSeconds(int& VSeconds) {
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  if (now == static_cast<std::time_t>(-1) || ::localtime_r(&now, &local) == nullptr) return false;
  VSeconds = static_cast<int>(local.tm_gmtoff);
  return true;
}

TDateTime LocalTimeToUTC(TDateTime AValue) {
  return AValue - static_cast<double>(OffsetNowSeconds()) / static_cast<double>(SecsPerDay);
}

TDateTime UTCTimeToLocal(TDateTime AValue) {
  return AValue + static_cast<double>(OffsetNowSeconds()) / static_cast<double>(SecsPerDay);
}

std::uint64_t PlatformTickCount64() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

void PlatformSleep(std::uint32_t AMilliseconds) {
  struct timespec request {};
  request.tv_sec = static_cast<std::time_t>(AMilliseconds / 1000);
  request.tv_nsec = static_cast<long>(AMilliseconds % 1000) * 1000000L;
  struct timespec remaining {};
  while (::nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

}  // namespace lanvex
