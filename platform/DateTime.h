// Date-times as days since 30 December 1899 (the fraction is the time of day), calendar
// conversions, the wall clock in local time and UTC, and the raw monotonic tick and sleep.
// Splitting a value into fields rounds to the nearest millisecond first: 05:06:07 is stored as
// 05:06:06.99999..., and truncating would give the wrong second.
#pragma once

#include <cstdint>

#include "platform/Exception.h"

namespace lanvex {

using TDateTime = double;

inline constexpr std::int64_t Id_HoursPerDay = 24;
inline constexpr std::int64_t Id_MinsPerDay = Id_HoursPerDay * 60;
inline constexpr std::int64_t Id_SecsPerDay = Id_MinsPerDay * 60;
inline constexpr std::int64_t Id_MSecsPerDay = Id_SecsPerDay * 1000;
// Unix time 0 (1970-01-01 00:00 UTC) as a day count.
inline constexpr TDateTime Id_UnixDateDelta = 25569.0;

// Years 1..9999. The Try forms return false for an impossible date or time; the others raise
// EConvertError "Invalid argument to date encode" / "Invalid argument to time encode".
bool TryEncodeDate(int AYear, int AMonth, int ADay, TDateTime& VDate);
bool TryEncodeTime(int AHour, int AMin, int ASec, int AMSec, TDateTime& VTime);
TDateTime EncodeDate(int AYear, int AMonth, int ADay);
TDateTime EncodeTime(int AHour, int AMin, int ASec, int AMSec);
// Date and time joined; for dates before the epoch the time counts away from zero.
bool TryEncodeDateTime(int AYear, int AMonth, int ADay, int AHour, int AMin, int ASec, int AMSec,
                       TDateTime& VValue);
TDateTime EncodeDateTime(int AYear, int AMonth, int ADay, int AHour, int AMin, int ASec, int AMSec);

void DecodeDate(TDateTime AValue, int& VYear, int& VMonth, int& VDay);
void DecodeTime(TDateTime AValue, int& VHour, int& VMin, int& VSec, int& VMSec);
void DecodeDateTime(TDateTime AValue, int& VYear, int& VMonth, int& VDay, int& VHour, int& VMin,
                    int& VSec, int& VMSec);
// 1 = Sunday .. 7 = Saturday.
int DayOfWeek(TDateTime AValue);
bool IsLeapYear(int AYear);
int DaysInMonth(int AYear, int AMonth);

// Seconds since 1970-01-01 00:00 UTC <-> a UTC date-time.
TDateTime UnixToDateTime(std::int64_t AUnixTime);
std::int64_t DateTimeToUnix(TDateTime AValue);

// The current time: local, and UTC.
TDateTime Now();
TDateTime NowUTC();
// Local time minus UTC in seconds at this moment (positive east of Greenwich); false when the
// OS cannot tell.
bool TryLocalUtcOffsetSeconds(int& VSeconds);
// Conversions with the offset in force now, whatever the value's own date.
TDateTime LocalTimeToUTC(TDateTime AValue);
TDateTime UTCTimeToLocal(TDateTime AValue);

// Milliseconds of CLOCK_MONOTONIC: never goes back, unaffected by clock changes.
std::uint64_t PlatformTickCount64();
// Suspends the calling thread for at least AMilliseconds (interrupted sleeps resume).
void PlatformSleep(std::uint32_t AMilliseconds);

}  // namespace lanvex
