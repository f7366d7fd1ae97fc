#include "protocol/IdGlobalProtocolsDate.h"

#include <cmath>
#include <cstdint>
#include <optional>

#include "io/IdGlobal.h"
#include "platform/SecondCache.h"

namespace lanvex {

namespace {

constexpr const char16_t* kDayNames[] = {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
constexpr const char16_t* kMonthNames[] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                           u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};

// Month names of several languages, searched row by row; empty cells never match.
constexpr const char16_t* kMonthTable[8][12] = {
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

struct TIdZoneRow {
  const char16_t* Name;
  const char16_t* Offset;
};

// Kept in this order on purpose: a name listed twice always reads as its first row.
constexpr TIdZoneRow kZones[] = {
#include "protocol/IdGlobalProtocolsZones.inc"
};

// Appends AValue as "%.Nd" would: at least AWidth digits, the sign before them.
void AppendDigits(String& AOut, int AValue, int AWidth) {
  if (AValue < 0) AOut += u'-';
  unsigned magnitude =
      AValue < 0 ? 0u - static_cast<unsigned>(AValue) : static_cast<unsigned>(AValue);
  Char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<Char>(u'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  for (int i = count; i < AWidth; ++i) AOut += u'0';
  while (count > 0) AOut += digits[--count];
}

// The text of a GMT date-time with ADateSep between day, month and year. Every response's
// Date header goes through here, so it is composed directly rather than through Format.
String FormatGMTDate(TDateTime AValue, StringView ADateSep) {
  int Year, Month, Day, Hour, Min, Sec, MSec;
  DecodeDateTime(AValue, Year, Month, Day, Hour, Min, Sec, MSec);
  // The weekday of the rounded fields, not of the raw value (23:59:59.9999 is the next day).
  TDateTime DateOnly = 0;
  const int Weekday = TryEncodeDate(Year, Month, Day, DateOnly) ? DayOfWeek(DateOnly) : 1;
  String Text;
  Text.reserve(32);
  Text += kDayNames[Weekday - 1];
  Text += u", ";
  AppendDigits(Text, Day, 2);
  Text += ADateSep;
  Text += kMonthNames[Month - 1];
  Text += ADateSep;
  AppendDigits(Text, Year, 4);
  Text += u' ';
  AppendDigits(Text, Hour, 2);
  Text += u':';
  AppendDigits(Text, Min, 2);
  Text += u':';
  AppendDigits(Text, Sec, 2);
  Text += u" GMT";
  return Text;
}

bool AllDigits(StringView AText) {
  if (AText.empty()) return false;
  for (const Char C : AText) {
    if (!IsDigit(C)) return false;
  }
  return true;
}

int DigitsValue(StringView AText) {
  int Value = 0;
  for (const Char C : AText) Value = Value * 10 + (C - u'0');
  return Value;
}

// Two digits at 0-based APos of AText, or -1.
int TwoDigitsAt(StringView AText, std::size_t APos) {
  if (APos + 2 > AText.size() || !IsDigit(AText[APos]) || !IsDigit(AText[APos + 1])) return -1;
  return DigitsValue(AText.substr(APos, 2));
}

enum class TIsoResult { NotApplicable, Read, Failed };

// The ISO 8601 form: YYYY[-MM[-DD[Thh:mm[:ss[.fff]]]]] followed by a zone designator.
TIsoResult ParseIsoDate(const String& AText, String& VRest, TDateTime& VDate) {
  const StringView S = AText;
  if (S.size() < 4 || !AllDigits(S.substr(0, 4))) return TIsoResult::NotApplicable;
  const int Year = DigitsValue(S.substr(0, 4));
  int Month = 1, Day = 1, Hour = 0, Min = 0, Sec = 0, MSec = 0;
  std::size_t P = 4;  // 0-based index of the first character not read
  if (S.size() >= 5) {
    if (S[4] != u'-' || (Month = TwoDigitsAt(S, 5)) < 0) return TIsoResult::NotApplicable;
    P = 7;
  }
  if (S.size() >= 8) {
    if (S[7] != u'-' || (Day = TwoDigitsAt(S, 8)) < 0) return TIsoResult::NotApplicable;
    P = 10;
  }
  if (S.size() >= 11) {
    if (S[10] != u'T' || (Hour = TwoDigitsAt(S, 11)) < 0 || S.size() < 14 || S[13] != u':' ||
        (Min = TwoDigitsAt(S, 14)) < 0 || S.size() < 17) {
      return TIsoResult::NotApplicable;
    }
    P = 16;
    if (S[16] == u':') {
      if ((Sec = TwoDigitsAt(S, 17)) < 0 || S.size() < 20) return TIsoResult::NotApplicable;
      P = 19;
      if (S[19] == u'.') {
        std::size_t End = 20;
        while (End < S.size() && IsDigit(S[End])) ++End;
        if (End == S.size()) return TIsoResult::NotApplicable;
        // A decimal fraction of a second: ".5" is 500 ms; digits past the third are dropped.
        const StringView Digits = S.substr(20, End - 20);
        for (std::size_t i = 0; i < 3; ++i) {
          MSec = MSec * 10 + (i < Digits.size() ? Digits[i] - u'0' : 0);
        }
        P = End;
      }
    }
  }
  if (!TryEncodeDateTime(Year, Month, Day, Hour, Min, Sec, MSec, VDate)) {
    VDate = 0;
    return TIsoResult::Failed;
  }
  VRest = String(S.substr(P));
  return TIsoResult::Read;
}

// Removes the first field up to ASep (the separator too) and left-trims what remains.
String ReadField(String& VText, StringView ASep) {
  String Field = SplitOff(VText, ASep);
  VText = TrimLeft(VText);
  return Field;
}

std::optional<int> ExpandYear(StringView AToken) {
  if (!AllDigits(AToken) || AToken.size() > 9) return std::nullopt;
  int Year = DigitsValue(AToken);
  if (AToken.size() == 2) {
    Year += Year < 50 ? 2000 : 1900;
  } else if (AToken.size() == 3) {
    Year += 1900;
  }
  return Year;
}

// The RFC 822 / RFC 850 / asctime family; VText keeps the zone part.
bool ParseClassicDate(String& VText, TDateTime& VDate) {
  String T = VText;
  if (DayNameToNumber(Copy(T, 1, 3)) > 0) {
    if (T.size() >= 5 && T[3] == u',' && T[4] != u' ') T.insert(4, 1, u' ');
    SplitOff(T, u" ");
    T = TrimLeft(T);
  }
  const std::size_t Dash = Pos(u"-", T);
  const std::size_t Space = Pos(u" ", T);
  const StringView Sep = (Dash >= 2 && Space != 0 && Dash < Space) ? u"-" : u" ";

  int Day = 0;
  int Month = 0;
  const String FirstField = T.substr(0, T.find(Sep));
  if (MonthNameToNumber(FirstField) > 0) {
    Month = MonthNameToNumber(ReadField(T, Sep));
    Day = TextToInt(ReadField(T, Sep), 1);
  } else {
    Day = TextToInt(ReadField(T, Sep), 1);
    Month = MonthNameToNumber(ReadField(T, Sep));
  }

  String YearToken = SplitOff(T, u" ");
  if (!AllDigits(YearToken)) {
    // asctime order: the time came before the year.
    const String TimeToken = YearToken;
    T = TrimLeft(T);
    YearToken = SplitOff(T, u" ");
    T = TrimRight(TimeToken + u" " + T);
  }
  const auto Year = ExpandYear(YearToken);
  TDateTime Date = 0;
  if (!Year || !TryEncodeDate(*Year, Month, Day, Date)) return false;

  int Meridiem = 0;  // 1 before noon, 2 after
  if (const std::size_t p = Pos(u"AM", T); p > 0) {
    T = Copy(T, 1, static_cast<std::ptrdiff_t>(p) - 1);
    Meridiem = 1;
  } else if (const std::size_t q = Pos(u"PM", T); q > 0) {
    T = Copy(T, 1, static_cast<std::ptrdiff_t>(q) - 1);
    Meridiem = 2;
  }
  T = TrimLeft(T);

  const std::size_t FirstSpace = T.find(u' ');
  const StringView TimeSep =
      T.substr(0, FirstSpace).find(u'.') != String::npos ? StringView(u".") : StringView(u":");
  int Hour = 0, Min = 0, Sec = 0;
  if (T.find(TimeSep) != String::npos) {
    String TimeText = SplitOff(T, u" ");
    Hour = TextToInt(SplitOff(TimeText, TimeSep), 0);
    Min = TextToInt(SplitOff(TimeText, TimeSep), 0);
    Sec = TextToInt(TimeText, 0);
    if (Meridiem == 1 && Hour == 12) Hour = 0;
    if (Meridiem == 2 && Hour < 12) Hour += 12;
  }
  if (!TryEncodeDateTime(*Year, Month, Day, Hour, Min, Sec, 0, VDate)) return false;
  VText = TrimLeft(T);
  return true;
}

// ---- cookie dates ----------------------------------------------------------------------------

class ECookieDate : public Exception {
 public:
  using Exception::Exception;
};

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
  const std::size_t n = std::min<std::size_t>(LeadingDigits(AToken.substr(VPos)), 2);
  if (n == 0) return false;
  VValue = DigitsValue(AToken.substr(VPos, n));
  VPos += n;
  return true;
}

bool ReadCookieTime(StringView AToken, int& VHour, int& VMin, int& VSec) {
  std::size_t P = 0;
  if (!ReadOneOrTwoDigits(AToken, P, VHour) || P >= AToken.size() || AToken[P++] != u':' ||
      !ReadOneOrTwoDigits(AToken, P, VMin) || P >= AToken.size() || AToken[P++] != u':' ||
      !ReadOneOrTwoDigits(AToken, P, VSec)) {
    return false;
  }
  if (P < AToken.size() && IsDigit(AToken[P])) throw ECookieDate(u"Invalid Cookie Time");
  if (VHour > 23 || VMin > 59 || VSec > 59) throw ECookieDate(u"Invalid Cookie Time");
  return true;
}

// One or two leading digits; a third is an error, as is a value outside 1..AMax.
bool ReadSmallNumber(StringView AToken, int AMax, const char16_t* AError, int& VValue) {
  const std::size_t n = LeadingDigits(AToken);
  if (n == 0) return false;
  if (n > 2) throw ECookieDate(AError);
  VValue = DigitsValue(AToken.substr(0, n));
  if (VValue < 1 || VValue > AMax) throw ECookieDate(AError);
  return true;
}

bool ReadCookieMonth(StringView AToken, int& VMonth) {
  static constexpr const char16_t* kNames[] = {u"jan", u"feb", u"mar", u"apr", u"may", u"jun",
                                               u"jul", u"aug", u"sep", u"oct", u"nov", u"dec"};
  if (AToken.size() >= 3) {
    for (int i = 0; i < 12; ++i) {
      if (SameText(AToken.substr(0, 3), kNames[i])) {
        VMonth = i + 1;
        return true;
      }
    }
  }
  return ReadSmallNumber(AToken, 12, u"Invalid Cookie Month", VMonth);
}

bool ReadCookieYear(StringView AToken, int& VYear) {
  const std::size_t n = LeadingDigits(AToken);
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

TDateTime ParseCookieDate(StringView AText) {
  std::optional<int> Hour, Min, Sec, Day, Month, Year;
  std::size_t i = 0;
  while (i < AText.size()) {
    while (i < AText.size() && IsCookieDelimiter(AText[i])) ++i;
    std::size_t End = i;
    while (End < AText.size() && !IsCookieDelimiter(AText[End])) ++End;
    const StringView Token = AText.substr(i, End - i);
    i = End;
    if (Token.empty()) continue;
    int H = 0, M = 0, S = 0, Value = 0;
    if (!Hour && ReadCookieTime(Token, H, M, S)) {
      Hour = H;
      Min = M;
      Sec = S;
    } else if (!Day && ReadSmallNumber(Token, 31, u"Invalid Cookie Day of Month", Value)) {
      Day = Value;
    } else if (!Month && ReadCookieMonth(Token, Value)) {
      Month = Value;
    } else if (!Year && ReadCookieYear(Token, Value)) {
      Year = Value;
    }
  }
  if (!Hour || !Day || !Month || !Year) throw ECookieDate(u"Invalid Cookie Date format");
  TDateTime Result = 0;
  if (!TryEncodeDateTime(*Year, *Month, *Day, *Hour, *Min, *Sec, 0, Result)) {
    throw ECookieDate(u"Invalid Cookie Date format");
  }
  return Result;
}

}  // namespace

String FormatHttpDate(TDateTime AValue) {
  // Every response carries the current date: its text is composed once per second. The key
  // is the second that splitting the value into fields gives (it rounds to the millisecond);
  // values before 1900 or past 9999 are composed each time.
  constexpr double Id_CachedDays = 2958466.0;
  if (!(AValue >= 0 && AValue < Id_CachedDays)) return FormatGMTDate(AValue, u" ");
  static TSecondCache<String> LCache;
  const std::int64_t LSecond = std::llround(AValue * static_cast<double>(MSecsPerDay)) / 1000;
  return LCache.Get(LSecond, [AValue](std::int64_t) { return FormatGMTDate(AValue, u" "); });
}

String FormatHttpDateLocal(TDateTime AValue) {
  return FormatHttpDate(AValue - LocalUtcOffset());
}

String FormatCookieDate(TDateTime AValue, bool AUseNetscapeFormat) {
  return FormatGMTDate(AValue, AUseNetscapeFormat ? u"-" : u" ");
}

String FormatCookieDateLocal(TDateTime AValue, bool AUseNetscapeFormat) {
  return FormatCookieDate(AValue - LocalUtcOffset(), AUseNetscapeFormat);
}

TDateTime LocalUtcOffset() {
  int Seconds = 0;
  if (!TryLocalUtcOffsetSeconds(Seconds))
    TossAs<EIdFailedToRetreiveTimeZoneInfo>(
        u"Failed attempting to retrieve time zone information.");
  // Whole minutes, as zone offsets are counted.
  return static_cast<double>(Seconds / 60) / static_cast<double>(MinsPerDay);
}

int DayNameToNumber(const String& AText) {
  for (int i = 0; i < 7; ++i) {
    if (SameText(AText, kDayNames[i])) return i + 1;
  }
  return 0;
}

int MonthNameToNumber(const String& AText) {
  if (AText.empty()) return 0;
  for (const auto& Row : kMonthTable) {
    for (int Col = 0; Col < 12; ++Col) {
      if (AnsiSameText(AText, Row[Col])) return Col + 1;
    }
  }
  return 0;
}

String ZoneNameToOffset(const String& AName) {
  for (const auto& Row : kZones) {
    if (SameText(AName, Row.Name)) return Row.Offset;
  }
  return u"-0000";
}

TDateTime ZoneOffsetToTime(const String& AText) {
  String Word = Trim(AText);
  Word = SplitOff(Word, u" ");
  if (Word.empty()) return 0;
  if (Word.front() == u'+' || Word.front() == u'-') {
    if (Word.size() == 6 && Word[3] == u':') Word.erase(3, 1);
    if (Word.size() == 3) Word += u"00";
    if (Word.size() != 5 || TwoDigitsAt(Word, 1) < 0 || TwoDigitsAt(Word, 3) < 0) return 0;
  } else {
    Word = ZoneNameToOffset(Word);
  }
  const int Hours = TwoDigitsAt(Word, 1);
  const int Mins = TwoDigitsAt(Word, 3);
  TDateTime Offset = 0;
  if (Hours < 0 || Mins < 0 || !TryEncodeTime(Hours, Mins, 0, 0, Offset)) return 0;
  return Word.front() == u'-' ? -Offset : Offset;
}

bool ParseInternetDate(String& VText, TDateTime& VDate) {
  VDate = 0;
  VText = Trim(VText);
  if (VText.empty()) return false;
  String Rest;
  switch (ParseIsoDate(VText, Rest, VDate)) {
    case TIsoResult::Read:
      VText = Rest;
      return true;
    case TIsoResult::Failed:
      return false;
    case TIsoResult::NotApplicable:
      break;
  }
  if (ParseClassicDate(VText, VDate)) return true;
  VDate = 0;
  return false;
}

TDateTime InternetDateToLocal(const String& AText) {
  String Text = AText;
  TDateTime Date = 0;
  if (!ParseInternetDate(Text, Date)) return 0;
  return Date - ZoneOffsetToTime(Text) + LocalUtcOffset();
}

TDateTime CookieDateToLocal(const String& AText) {
  try {
    return ParseCookieDate(AText) + LocalUtcOffset();
  } catch (const Exception&) {
    return 0;
  }
}

}  // namespace lanvex
