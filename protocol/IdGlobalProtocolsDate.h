// HTTP and cookie date texts: writing GMT dates, reading the RFC 822/850/asctime family, ISO 8601
// and cookie dates, zone names and offsets. Readers never raise on unreadable text (false or 0).
// Local/GMT conversions use the machine's offset in force now.
#pragma once

#include "base/IdExceptionCore.h"
#include "platform/DateTime.h"
#include "platform/String.h"

namespace lanvex {

LANVEX_EXCEPTION(EIdFailedToRetreiveTimeZoneInfo, EIdException,
                 u"Failed attempting to retrieve time zone information.");

// "Sun, 06 Nov 1994 08:49:37 GMT" of a GMT date-time.
String FormatHttpDate(TDateTime AValue);
// Of a local date-time; raises EIdFailedToRetreiveTimeZoneInfo like LocalUtcOffset.
String FormatHttpDateLocal(TDateTime AValue);
// "Sun, 06-Nov-1994 08:49:37 GMT" with the Netscape flag, the HTTP form without it.
String FormatCookieDate(TDateTime AValue, bool AUseNetscapeFormat);
String FormatCookieDateLocal(TDateTime AValue, bool AUseNetscapeFormat);

// Local time minus UTC as a day fraction, positive east of Greenwich. Raises
// EIdFailedToRetreiveTimeZoneInfo when the OS cannot tell.
TDateTime LocalUtcOffset();

// Reads a date and time from the front of VText and leaves the rest (normally the zone) there.
// False, with VDate 0, when no date can be read.
bool ParseInternetDate(String& VText, TDateTime& VDate);
// The local date-time of an Internet date text; 0 when it cannot be read.
TDateTime InternetDateToLocal(const String& AText);
// "+0100", "+01:00", "+01" or a zone name as a signed day fraction; 0 when unreadable.
TDateTime ZoneOffsetToTime(const String& AText);
// The offset text of a zone name, first match in the table; "-0000" for an unknown name.
String ZoneNameToOffset(const String& AName);
// The local date-time of a cookie expiry text; 0 when it cannot be read.
TDateTime CookieDateToLocal(const String& AText);

// 1 = Sunday .. 7 / 1 = January .. 12; 0 when the text is not a name.
int DayNameToNumber(const String& AText);
int MonthNameToNumber(const String& AText);

}  // namespace lanvex
