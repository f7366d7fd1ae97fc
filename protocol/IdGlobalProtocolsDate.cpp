/*
 * Writes and reads the date texts of HTTP headers and cookies. Writing goes through FormatGMTDate,
 * which fills the fixed "Day, DD Mon YYYY hh:mm:ss GMT" pattern, and FormatHttpDate puts a
 * two-level per-second cache in front of it. Reading an Internet date tries ISO 8601 first and
 * tries the RFC 822 / RFC 850 / asctime family only when the text does not start like ISO; it
 * leaves the zone text behind for ZoneOffsetToTime. Cookie dates go through a separate token
 * scanner whose helpers raise ECookieDate, which CookieDateToLocal turns into 0. Local conversions
 * use LocalUtcOffset.
 */
#include "protocol/IdGlobalProtocolsDate.h"

#include <cmath>
#include <cstdint>
#include <optional>

#include "base/IdGlobal.h"
#include "platform/SecondCache.h"

namespace lanvex {

namespace {

// Index 0 is Sunday. FormatGMTDate indexes this with a weekday minus one and DayNameToNumber
// returns the index plus one, so both rely on this order.
constexpr const char16_t* Id_DayNames[] = {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
// Used only for writing. MonthNameToNumber reads names from Id_MonthTable, whose first row holds
// these names in capitals.
constexpr const char16_t* Id_MonthNames[] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                             u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};

// Month names of several languages, searched row by row; empty cells never match.
constexpr const char16_t* Id_MonthTable[8][12] = {
    {u"JAN", u"FEB", u"MAR", u"APR", u"MAY", u"JUN", u"JUL", u"AUG", u"SEP", u"OCT", u"NOV",
     u"DEC"},
    {u"", u"", u"", u"", u"", u"JUNE", u"JULY", u"", u"SEPT", u"", u"", u""},
    {u"", u"", u"MRZ", u"", u"MAI", u"", u"", u"", u"", u"OKT", u"", u"DEZ"},
    {u"ENO", u"FBRO", u"MZO", u"AB", u"", u"", u"", u"AGTO", u"SBRE", u"OBRE", u"NBRE", u"DBRE"},
    {u"", u"", u"MRT", u"", u"MEI", u"", u"", u"", u"", u"OKT", u"", u""},
    {u"JANV", u"F\u00C9V", u"MARS", u"AVR", u"MAI", u"JUIN", u"JUIL", u"AO\u00DB", u"SEPT", u"",
     u"", u"D\u00C9C"},
    {u"", u"F\u00C9VR", u"", u"", u"", u"", u"JUI", u"AO\u00DBT", u"", u"", u"", u""},
    {u"", u"", u"", u"", u"MAJ", u"", u"", u"", u"AVG", u"", u"", u""},
};

// One zone name and the offset text it stands for.
struct TIdZoneRow {
  const char16_t* Name;
  // Must be a sign followed by four digits. ZoneOffsetToTime takes the sign from the first
  // character and reads hours at index 1 and minutes at index 3, and it gives 0 for any other
  // shape.
  const char16_t* Offset;
};

// Kept in this order on purpose: a name listed twice always reads as its first row.
constexpr TIdZoneRow Id_Zones[] = {
#include "protocol/IdGlobalProtocolsZones.inc"
};

// Appends AValue as "%.Nd" would: at least AWidth digits, the sign before them.
void AppendDigits(String& AOut, int AValue, int AWidth) {
  // The sign is written before the zero padding: (-5, 4) gives "-0005" and (7, 2) gives "07".
  if (AValue < 0) AOut += u'-';
  // Negating in unsigned arithmetic keeps the most negative int representable, where negating the
  // int itself would overflow.
  unsigned LMagnitude =
      AValue < 0 ? 0u - static_cast<unsigned>(AValue) : static_cast<unsigned>(AValue);
  Char LDigits[10];
  int LCount = 0;
  // Digits come out lowest first and are read back in reverse. The do-while form writes a single
  // "0" for zero.
  do {
    LDigits[LCount++] = static_cast<Char>(u'0' + LMagnitude % 10);
    LMagnitude /= 10;
  } while (LMagnitude != 0);
  for (int i = LCount; i < AWidth; ++i) AOut += u'0';
  while (LCount > 0) AOut += LDigits[--LCount];
}

// The text of a GMT date-time with ADateSep between day, month and year. Every response's
// Date header goes through here, so it is composed directly rather than through Format.
String FormatGMTDate(TDateTime AValue, StringView ADateSep) {
  int LYear, LMonth, LDay, LHour, LMin, LSec, LMSec;
  DecodeDateTime(AValue, LYear, LMonth, LDay, LHour, LMin, LSec, LMSec);
  // The weekday of the rounded fields, not of the raw value (23:59:59.9999 is the next day).
  TDateTime LDateOnly = 0;
  // The weekday is computed again from the decoded fields. When those fields do not form a valid
  // date, the weekday falls back to 1, which is Sunday.
  const int LWeekday = TryEncodeDate(LYear, LMonth, LDay, LDateOnly) ? DayOfWeek(LDateOnly) : 1;
  String LText;
  LText.reserve(32);
  // Example: 6 Nov 1994 08:49:37 with ADateSep " " gives "Sun, 06 Nov 1994 08:49:37 GMT", and with
  // "-" gives "Sun, 06-Nov-1994 08:49:37 GMT". Milliseconds are not written.
  LText += Id_DayNames[LWeekday - 1];
  LText += u", ";
  AppendDigits(LText, LDay, 2);
  LText += ADateSep;
  LText += Id_MonthNames[LMonth - 1];
  LText += ADateSep;
  AppendDigits(LText, LYear, 4);
  LText += u' ';
  AppendDigits(LText, LHour, 2);
  LText += u':';
  AppendDigits(LText, LMin, 2);
  LText += u':';
  AppendDigits(LText, LSec, 2);
  LText += u" GMT";
  return LText;
}

// Empty text is not a number, so a missing field fails every check made through this.
bool AllDigits(StringView AText) {
  if (AText.empty()) return false;
  for (const Char LC : AText) {
    if (!IsDigit(LC)) return false;
  }
  return true;
}

// No overflow check. Callers limit the length first: four ISO year digits, two-digit fields, at
// most nine year digits, at most four cookie digits.
int DigitsValue(StringView AText) {
  int LValue = 0;
  for (const Char LC : AText) LValue = LValue * 10 + (LC - u'0');
  return LValue;
}

// Two digits at 0-based APos of AText, or -1.
int TwoDigitsAt(StringView AText, std::size_t APos) {
  // Example: TwoDigitsAt("+0530", 1) gives 5 and TwoDigitsAt("+0530", 3) gives 30. A position too
  // close to the end gives -1 instead of reading past the text.
  if (APos + 2 > AText.size() || !IsDigit(AText[APos]) || !IsDigit(AText[APos + 1])) return -1;
  return DigitsValue(AText.substr(APos, 2));
}

// NotApplicable lets the caller try the classic forms. Failed means the text had the ISO shape but
// its fields do not form a date, and it stops the search.
enum class TIsoResult { NotApplicable, Read, Failed };

// The ISO 8601 form: YYYY[-MM[-DD[Thh:mm[:ss[.fff]]]]] followed by a zone designator.
TIsoResult ParseIsoDate(const String& AText, String& VRest, TDateTime& VDate) {
  const StringView LS = AText;
  if (LS.size() < 4 || !AllDigits(LS.substr(0, 4))) return TIsoResult::NotApplicable;
  const int LYear = DigitsValue(LS.substr(0, 4));
  int LMonth = 1, LDay = 1, LHour = 0, LMin = 0, LSec = 0, LMSec = 0;
  std::size_t LP = 4;  // 0-based index of the first character not read
  // Each later part becomes mandatory once the text is long enough to hold its separator. So "2024
  // Nov" is NotApplicable, not a bare year.
  if (LS.size() >= 5) {
    if (LS[4] != u'-' || (LMonth = TwoDigitsAt(LS, 5)) < 0) return TIsoResult::NotApplicable;
    LP = 7;
  }
  if (LS.size() >= 8) {
    if (LS[7] != u'-' || (LDay = TwoDigitsAt(LS, 8)) < 0) return TIsoResult::NotApplicable;
    LP = 10;
  }
  if (LS.size() >= 11) {
    // A time must be followed by at least one more character, so "2024-01-15T10:20" alone is
    // NotApplicable.
    if (LS[10] != u'T' || (LHour = TwoDigitsAt(LS, 11)) < 0 || LS.size() < 14 || LS[13] != u':' ||
        (LMin = TwoDigitsAt(LS, 14)) < 0 || LS.size() < 17) {
      return TIsoResult::NotApplicable;
    }
    LP = 16;
    if (LS[16] == u':') {
      // Seconds, too, must be followed by another character, the fraction dot or the zone.
      if ((LSec = TwoDigitsAt(LS, 17)) < 0 || LS.size() < 20) return TIsoResult::NotApplicable;
      LP = 19;
      if (LS[19] == u'.') {
        std::size_t LEnd = 20;
        while (LEnd < LS.size() && IsDigit(LS[LEnd])) ++LEnd;
        // A fraction that runs to the end of the text is NotApplicable, because a zone designator
        // must follow it.
        if (LEnd == LS.size()) return TIsoResult::NotApplicable;
        // A decimal fraction of a second: ".5" is 500 ms; digits past the third are dropped.
        const StringView LDigits = LS.substr(20, LEnd - 20);
        // Example: ".5" gives 500 and ".12345" gives 123. Reading only the first three digits one
        // by one keeps a long fraction from overflowing.
        for (std::size_t i = 0; i < 3; ++i) {
          LMSec = LMSec * 10 + (i < LDigits.size() ? LDigits[i] - u'0' : 0);
        }
        LP = LEnd;
      }
    }
  }
  // "2024-02-30" has the ISO shape, so it returns Failed and the classic forms are never tried.
  // The ten characters "2024-01-15" alone read as midnight with an empty rest.
  if (!TryEncodeDateTime(LYear, LMonth, LDay, LHour, LMin, LSec, LMSec, VDate)) {
    VDate = 0;
    return TIsoResult::Failed;
  }
  // From "2024-03-05T10:20:30.5+01:00" the rest is "+01:00".
  VRest = String(LS.substr(LP));
  return TIsoResult::Read;
}

// Removes the first field up to ASep (the separator too) and left-trims what remains.
String ReadField(String& VText, StringView ASep) {
  String LField = SplitOff(VText, ASep);
  VText = TrimLeft(VText);
  return LField;
}

// Two digits: below 50 add 2000, otherwise 1900, so "49" gives 2049 and "50" gives 1950. Three
// digits add 1900, so "124" gives 2024. Other lengths are taken as written. The nine-digit cap
// keeps DigitsValue inside int.
std::optional<int> ExpandYear(StringView AToken) {
  if (!AllDigits(AToken) || AToken.size() > 9) return std::nullopt;
  int LYear = DigitsValue(AToken);
  if (AToken.size() == 2) {
    LYear += LYear < 50 ? 2000 : 1900;
  } else if (AToken.size() == 3) {
    LYear += 1900;
  }
  return LYear;
}

// The RFC 822 / RFC 850 / asctime family; VText keeps the zone part.
bool ParseClassicDate(String& VText, TDateTime& VDate) {
  // Works on a copy and writes VText back only on success, so a failed attempt leaves the caller's
  // text unchanged.
  String LT = VText;
  // Only the first three letters are compared, so "Sunday," also counts and its whole word is
  // dropped. The inserted space lets "Sun,06-Nov-94" lose just "Sun,".
  if (DayNameToNumber(Copy(LT, 1, 3)) > 0) {
    if (LT.size() >= 5 && LT[3] == u',' && LT[4] != u' ') LT.insert(4, 1, u' ');
    SplitOff(LT, u" ");
    LT = TrimLeft(LT);
  }
  const std::size_t LDash = Pos(u"-", LT);
  const std::size_t LSpace = Pos(u" ", LT);
  // Dashes separate the date fields only when the first dash is not the first character and comes
  // before the first space. "06-Nov-1994 08:49:37" uses "-", while "06 Nov 1994" and "Nov  6
  // 08:49:37 1994" use " ".
  const StringView LSep = (LDash >= 2 && LSpace != 0 && LDash < LSpace) ? u"-" : u" ";

  int LDay = 0;
  int LMonth = 0;
  const String LFirstField = LT.substr(0, LT.find(LSep));
  // A month name first means asctime order ("Nov  6"); otherwise the day comes first ("06 Nov").
  if (MonthNameToNumber(LFirstField) > 0) {
    LMonth = MonthNameToNumber(ReadField(LT, LSep));
    LDay = TextToInt(ReadField(LT, LSep), 1);
  } else {
    LDay = TextToInt(ReadField(LT, LSep), 1);
    LMonth = MonthNameToNumber(ReadField(LT, LSep));
  }

  String LYearToken = SplitOff(LT, u" ");
  // Worked asctime case: "Nov  6 08:49:37 1994" leaves "08:49:37 1994" here. "08:49:37" is not a
  // year, so it is set aside, "1994" becomes the year, and LT becomes "08:49:37".
  if (!AllDigits(LYearToken)) {
    // asctime order: the time came before the year.
    const String LTimeToken = LYearToken;
    LT = TrimLeft(LT);
    LYearToken = SplitOff(LT, u" ");
    LT = TrimRight(LTimeToken + u" " + LT);
  }
  const auto LYear = ExpandYear(LYearToken);
  TDateTime LDate = 0;
  if (!LYear || !TryEncodeDate(*LYear, LMonth, LDay, LDate)) return false;

  int LMeridiem = 0;  // 1 before noon, 2 after
  // Everything from "AM" or "PM" onward is cut off. Later, 12 AM becomes hour 0, 1..11 PM gain 12,
  // and 12 PM stays 12.
  if (const std::size_t p = Pos(u"AM", LT); p > 0) {
    LT = Copy(LT, 1, static_cast<std::ptrdiff_t>(p) - 1);
    LMeridiem = 1;
  } else if (const std::size_t q = Pos(u"PM", LT); q > 0) {
    LT = Copy(LT, 1, static_cast<std::ptrdiff_t>(q) - 1);
    LMeridiem = 2;
  }
  LT = TrimLeft(LT);

  const std::size_t LFirstSpace = LT.find(u' ');
  // A "." in the first word makes "." the time separator ("08.49.37"); otherwise ":" is used. With
  // no separator the time stays 00:00:00 and the whole remainder counts as the zone.
  const StringView LTimeSep =
      LT.substr(0, LFirstSpace).find(u'.') != String::npos ? StringView(u".") : StringView(u":");
  int LHour = 0, LMin = 0, LSec = 0;
  if (LT.find(LTimeSep) != String::npos) {
    String LTimeText = SplitOff(LT, u" ");
    LHour = TextToInt(SplitOff(LTimeText, LTimeSep), 0);
    LMin = TextToInt(SplitOff(LTimeText, LTimeSep), 0);
    LSec = TextToInt(LTimeText, 0);
    if (LMeridiem == 1 && LHour == 12) LHour = 0;
    if (LMeridiem == 2 && LHour < 12) LHour += 12;
  }
  if (!TryEncodeDateTime(*LYear, LMonth, LDay, LHour, LMin, LSec, 0, VDate)) return false;
  // The remainder is normally the zone, such as "GMT".
  VText = TrimLeft(LT);
  return true;
}

// ---- cookie dates ----------------------------------------------------------------------------

class ECookieDate : public Exception {
 public:
  using Exception::Exception;
};

// Tab, space through '/', ';' through '@', '[' through '`' and '{' through '~' split tokens.
// Digits, letters and ':' stay inside a token, so "08:49:37" is one token.
bool IsCookieDelimiter(Char C) {
  return C == 0x09 || (C >= 0x20 && C <= 0x2F) || (C >= 0x3B && C <= 0x40) ||
         (C >= 0x5B && C <= 0x60) || (C >= 0x7B && C <= 0x7E);
}

std::size_t LeadingDigits(StringView AToken) {
  std::size_t n = 0;
  while (n < AToken.size() && IsDigit(AToken[n])) ++n;
  return n;
}

// Reads 1*2DIGIT at VPos; false when there is no digit there.
bool ReadOneOrTwoDigits(StringView AToken, std::size_t& VPos, int& VValue) {
  // Takes at most two digits; the caller decides what a third digit means.
  const std::size_t n = std::min<std::size_t>(LeadingDigits(AToken.substr(VPos)), 2);
  if (n == 0) return false;
  VValue = DigitsValue(AToken.substr(VPos, n));
  VPos += n;
  return true;
}

// Hour, minute and second of one or two digits each, joined by ':'. A token of another shape gives
// false, so the scanner tries it as another field. A third seconds digit or an out-of-range value
// raises and ends the whole parse: "8:5:3" reads 08:05:03, while "08:49:375" and "24:00:00" raise.
bool ReadCookieTime(StringView AToken, int& VHour, int& VMin, int& VSec) {
  std::size_t LP = 0;
  if (!ReadOneOrTwoDigits(AToken, LP, VHour) || LP >= AToken.size() || AToken[LP++] != u':' ||
      !ReadOneOrTwoDigits(AToken, LP, VMin) || LP >= AToken.size() || AToken[LP++] != u':' ||
      !ReadOneOrTwoDigits(AToken, LP, VSec)) {
    return false;
  }
  if (LP < AToken.size() && IsDigit(AToken[LP])) throw ECookieDate(u"Invalid Cookie Time");
  if (VHour > 23 || VMin > 59 || VSec > 59) throw ECookieDate(u"Invalid Cookie Time");
  return true;
}

// One or two leading digits; a third is an error, as is a value outside 1..AMax.
bool ReadSmallNumber(StringView AToken, int AMax, const char16_t* AError, int& VValue) {
  const std::size_t n = LeadingDigits(AToken);
  if (n == 0) return false;
  // More than two leading digits raise here while the day or month is unset, so "1994 Nov 06
  // 08:49:37" ends before its year is read. Trailing non-digits are allowed: "06th" gives 6.
  if (n > 2) throw ECookieDate(AError);
  VValue = DigitsValue(AToken.substr(0, n));
  if (VValue < 1 || VValue > AMax) throw ECookieDate(AError);
  return true;
}

bool ReadCookieMonth(StringView AToken, int& VMonth) {
  static constexpr const char16_t* LKNames[] = {u"jan", u"feb", u"mar", u"apr", u"may", u"jun",
                                                u"jul", u"aug", u"sep", u"oct", u"nov", u"dec"};
  // Only the first three letters count, and letter case is ignored, so "November" and "NOV" both
  // give 11. Other tokens are tried as a number from 1 to 12.
  if (AToken.size() >= 3) {
    for (int i = 0; i < 12; ++i) {
      if (SameText(AToken.substr(0, 3), LKNames[i])) {
        VMonth = i + 1;
        return true;
      }
    }
  }
  return ReadSmallNumber(AToken, 12, u"Invalid Cookie Month", VMonth);
}

bool ReadCookieYear(StringView AToken, int& VYear) {
  const std::size_t n = LeadingDigits(AToken);
  // Needs two to four digits and nothing else. 70..99 become 19xx and 0..69 become 20xx, so "94"
  // gives 1994 and "05" gives 2005. A result below 1601 raises, so "123" and "1600" end the parse.
  if (n < 2 || n > 4 || n != AToken.size()) return false;
  VYear = DigitsValue(AToken);
  if (VYear >= 70 && VYear <= 99) {
    VYear += 1900;
  } else if (VYear <= 69) {
    VYear += 2000;
  }
  if (VYear < 1601) throw ECookieDate(u"Invalid Cookie Year");
  return true;
}

// Each token is tried as time, then day, then month, then year, skipping fields already set, so
// the first match for each field wins. Example "Sun, 06 Nov 1994 08:49:37 GMT": "Sun" and "GMT"
// match nothing, "06" is the day, "Nov" the month, "1994" the year and "08:49:37" the time. Zone
// names are ignored, so the result counts as UTC.
TDateTime ParseCookieDate(StringView AText) {
  std::optional<int> LHour, LMin, LSec, LDay, LMonth, LYear;
  std::size_t i = 0;
  while (i < AText.size()) {
    while (i < AText.size() && IsCookieDelimiter(AText[i])) ++i;
    std::size_t LEnd = i;
    while (LEnd < AText.size() && !IsCookieDelimiter(AText[LEnd])) ++LEnd;
    const StringView LToken = AText.substr(i, LEnd - i);
    i = LEnd;
    if (LToken.empty()) continue;
    int LH = 0, LM = 0, LS = 0, LValue = 0;
    if (!LHour && ReadCookieTime(LToken, LH, LM, LS)) {
      LHour = LH;
      LMin = LM;
      LSec = LS;
    } else if (!LDay && ReadSmallNumber(LToken, 31, u"Invalid Cookie Day of Month", LValue)) {
      LDay = LValue;
    } else if (!LMonth && ReadCookieMonth(LToken, LValue)) {
      LMonth = LValue;
    } else if (!LYear && ReadCookieYear(LToken, LValue)) {
      LYear = LValue;
    }
  }
  // All four parts are required; "06 Nov 1994" without a time raises.
  if (!LHour || !LDay || !LMonth || !LYear) throw ECookieDate(u"Invalid Cookie Date format");
  TDateTime LResult = 0;
  // Rejects days that pass the 1..31 check but do not exist in the month, such as 31 Apr.
  if (!TryEncodeDateTime(*LYear, *LMonth, *LDay, *LHour, *LMin, *LSec, 0, LResult)) {
    throw ECookieDate(u"Invalid Cookie Date format");
  }
  return LResult;
}

}  // namespace

String FormatHttpDate(TDateTime AValue) {
  // Every response carries the current date: its text is composed once per second. The key
  // is the second that splitting the value into fields gives (it rounds to the millisecond);
  // values before 1900 or past 9999 are composed each time.
  constexpr double LIdCachedDays = 2958466.0;
  // NaN also takes this path, because both comparisons are false for it.
  if (!(AValue >= 0 && AValue < LIdCachedDays)) return FormatGMTDate(AValue, u" ");
  static TSecondCache<String> LCache;
  thread_local TLocalSecondCache<String> LLocal;
  // Milliseconds are rounded, then divided down to whole seconds: 0.5 day gives 43200000 ms, which
  // gives key 43200.
  const std::int64_t LSecond = std::llround(AValue * static_cast<double>(Id_MSecsPerDay)) / 1000;
  // The thread-local cache is asked first. Its factory asks the process-wide cache, and that
  // cache's factory composes the text.
  return LLocal.Get(LSecond, [AValue](std::int64_t ASec) {
    return LCache.Get(ASec, [AValue](std::int64_t) { return FormatGMTDate(AValue, u" "); });
  });
}

String FormatHttpDateLocal(TDateTime AValue) {
  // Subtracting the local offset turns local time into GMT. At +1 hour, 09:00 local is written as
  // 08:00 GMT.
  return FormatHttpDate(AValue - LocalUtcOffset());
}

String FormatCookieDate(TDateTime AValue, bool AUseNetscapeFormat) {
  return FormatGMTDate(AValue, AUseNetscapeFormat ? u"-" : u" ");
}

String FormatCookieDateLocal(TDateTime AValue, bool AUseNetscapeFormat) {
  return FormatCookieDate(AValue - LocalUtcOffset(), AUseNetscapeFormat);
}

TDateTime LocalUtcOffset() {
  int LSeconds = 0;
  if (!TryLocalUtcOffsetSeconds(LSeconds))
    TossAs<EIdFailedToRetreiveTimeZoneInfo>(
        u"Failed attempting to retrieve time zone information.");
  // Integer division drops leftover seconds toward zero: 3630 s gives 60 minutes and -19800 s
  // gives -330. 60 minutes becomes 60/1440 ≈ 0.0417 day.
  const auto LWholeMinutes = LSeconds / 60;  // zone offsets are counted in whole minutes
  return static_cast<double>(LWholeMinutes) / static_cast<double>(Id_MinsPerDay);
}

int DayNameToNumber(const String& AText) {
  for (int i = 0; i < 7; ++i) {
    if (SameText(AText, Id_DayNames[i])) return i + 1;
  }
  return 0;
}

int MonthNameToNumber(const String& AText) {
  if (AText.empty()) return 0;
  // Rows are searched from the top, letter case ignored, and the column gives the month. "Sept"
  // gives 9, and "MAI", which appears in two rows, gives 5 either way.
  for (const auto& LRow : Id_MonthTable) {
    for (int LCol = 0; LCol < 12; ++LCol) {
      if (AnsiSameText(AText, LRow[LCol])) return LCol + 1;
    }
  }
  return 0;
}

String ZoneNameToOffset(const String& AName) {
  for (const auto& LRow : Id_Zones) {
    if (SameText(AName, LRow.Name)) return LRow.Offset;
  }
  // ZoneOffsetToTime reads "-0000" as a zero offset.
  return u"-0000";
}

TDateTime ZoneOffsetToTime(const String& AText) {
  String LWord = Trim(AText);
  // Only the first word counts, so "+0100 (CET)" reads as "+0100".
  LWord = SplitOff(LWord, u" ");
  if (LWord.empty()) return 0;
  if (LWord.front() == u'+' || LWord.front() == u'-') {
    // "+01:00" becomes "+0100" and "+01" becomes "+0100". Any other signed text that is not a sign
    // plus four digits gives 0.
    if (LWord.size() == 6 && LWord[3] == u':') LWord.erase(3, 1);
    if (LWord.size() == 3) LWord += u"00";
    if (LWord.size() != 5 || TwoDigitsAt(LWord, 1) < 0 || TwoDigitsAt(LWord, 3) < 0) return 0;
  } else {
    LWord = ZoneNameToOffset(LWord);
  }
  const int LHours = TwoDigitsAt(LWord, 1);
  const int LMins = TwoDigitsAt(LWord, 3);
  TDateTime LOffset = 0;
  // TryEncodeTime rejects hours above 23 or minutes above 59, so "+2500" gives 0.
  if (LHours < 0 || LMins < 0 || !TryEncodeTime(LHours, LMins, 0, 0, LOffset)) return 0;
  // Example: "-0530" gives minus 5 h 30 min, about -0.2292 day.
  return LWord.front() == u'-' ? -LOffset : LOffset;
}

bool ParseInternetDate(String& VText, TDateTime& VDate) {
  VDate = 0;
  VText = Trim(VText);
  if (VText.empty()) return false;
  String LRest;
  // ISO is tried first. A Failed result returns false at once, without a classic attempt.
  switch (ParseIsoDate(VText, LRest, VDate)) {
    case TIsoResult::Read:
      VText = LRest;
      return true;
    case TIsoResult::Failed:
      return false;
    case TIsoResult::NotApplicable:
      break;
  }
  if (ParseClassicDate(VText, VDate)) return true;
  // Reset so that every failure reports 0, whatever the classic attempt left in VDate.
  VDate = 0;
  return false;
}

TDateTime InternetDateToLocal(const String& AText) {
  String LText = AText;
  TDateTime LDate = 0;
  if (!ParseInternetDate(LText, LDate)) return 0;
  // Subtracting the text's zone gives UTC, and adding the local offset gives local time. "Sun, 06
  // Nov 1994 08:49:37 +0100" is 07:49:37 UTC, which is 09:49:37 on a machine at +0200.
  return LDate - ZoneOffsetToTime(LText) + LocalUtcOffset();
}

TDateTime CookieDateToLocal(const String& AText) {
  try {
    // Every ECookieDate raised by the helpers is caught here, so unreadable text gives 0 instead
    // of an exception.
    return ParseCookieDate(AText) + LocalUtcOffset();
  } catch (const Exception&) {
    return 0;
  }
}

}  // namespace lanvex
