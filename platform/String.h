// Text as 16-bit code units (String) and the helpers the system leans on.
// Positions are 1-based wherever a helper takes one, as in the rest of the system; counts of
// characters are code units. Case mapping and number conversion never consult the process locale.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace lanvex {

using Char = char16_t;
using String = std::u16string;
using StringView = std::u16string_view;

// UTF-8 <-> String for messages, file names and tests. Each maximal ill-formed subsequence of
// the bytes becomes one U+FFFD.
String Utf8ToString(std::string_view AText);
// Decodes UTF-8 into at most ACapacity units of AOut (with AOut null only counts) and returns
// the units written; stops before a character that does not fit.
int Utf8Decode(const std::uint8_t* ABytes, int ACount, Char* AOut, int ACapacity);
// Encodes UTF-16 as UTF-8 into at most ACapacity bytes of AOut (with AOut null only counts)
// and returns the bytes written; stops before a character that does not fit. A lone surrogate
// becomes U+FFFD.
std::size_t Utf8Encode(const Char* AChars, std::size_t ACount, std::uint8_t* AOut,
                       std::size_t ACapacity);
std::string StringToUtf8(StringView AText);
// Latin-1 widening of a narrow literal or ASCII text.
String AsciiToString(std::string_view AText);

// 1-based position of ASubStr in AText at or after AFrom; 0 when not found or ASubStr is empty.
std::size_t Pos(StringView ASubStr, StringView AText, std::size_t AFrom = 1);
// ACount characters from 1-based AIndex, clipped to the text (AIndex < 1 counts as 1).
String Copy(StringView AText, std::ptrdiff_t AIndex, std::ptrdiff_t ACount);
// Removes ACount characters from 1-based AIndex; out-of-range parts are ignored.
void Delete(String& AText, std::ptrdiff_t AIndex, std::ptrdiff_t ACount);
// Inserts ASource before 1-based AIndex (clipped to 1 .. length + 1).
void Insert(StringView ASource, String& AText, std::ptrdiff_t AIndex);

// Blanks are characters up to and including space (control characters too).
String Trim(StringView AText);
String TrimLeft(StringView AText);
String TrimRight(StringView AText);

// ASCII letters only.
String UpperCase(StringView AText);
String LowerCase(StringView AText);
Char UpCaseChar(Char AChar);
Char LowCaseChar(Char AChar);
// Unicode-aware simple case mapping of the Basic Multilingual Plane (Latin-1, Latin
// Extended-A, Greek, Cyrillic); independent of the process locale.
String AnsiUpperCase(StringView AText);
String AnsiLowerCase(StringView AText);
Char UnicodeUpper(Char AChar);
Char UnicodeLower(Char AChar);

// Case-insensitive comparison (ASCII letters); < 0, 0 or > 0.
int CompareText(StringView A, StringView B);
bool SameText(StringView A, StringView B);
// Unicode-aware case-insensitive comparison.
bool AnsiSameText(StringView A, StringView B);
int AnsiCompareText(StringView A, StringView B);

String IntToStr(std::int64_t AValue);
String UIntToStr(std::uint64_t AValue);
// Upper-case hexadecimal with at least ADigits digits.
String IntToHex(std::uint64_t AValue, int ADigits);

// Decimal, or hexadecimal after "$", "0x" or "0X"; optional sign in front; blanks are not
// trimmed. Values outside the target type's range fail. The raising forms raise EConvertError
// "'%s' is not a valid integer value".
bool TryStrToInt(StringView AText, std::int32_t& VValue);
bool TryStrToInt64(StringView AText, std::int64_t& VValue);
std::int32_t StrToInt(StringView AText);
std::int64_t StrToInt64(StringView AText);
std::int32_t StrToIntDef(StringView AText, std::int32_t ADefault);
std::int64_t StrToInt64Def(StringView AText, std::int64_t ADefault);

// One argument of Format: text, integer or floating-point number.
using FormatArg = std::variant<String, std::int64_t, std::uint64_t, double>;
struct FormatArgHelper {
  FormatArg Value;
  FormatArgHelper(const String& A) : Value(A) {}
  FormatArgHelper(StringView A) : Value(String(A)) {}
  FormatArgHelper(const char16_t* A) : Value(String(A)) {}
  FormatArgHelper(int A) : Value(static_cast<std::int64_t>(A)) {}
  FormatArgHelper(long A) : Value(static_cast<std::int64_t>(A)) {}
  FormatArgHelper(long long A) : Value(static_cast<std::int64_t>(A)) {}
  FormatArgHelper(unsigned A) : Value(static_cast<std::uint64_t>(A)) {}
  FormatArgHelper(unsigned long A) : Value(static_cast<std::uint64_t>(A)) {}
  FormatArgHelper(unsigned long long A) : Value(static_cast<std::uint64_t>(A)) {}
  FormatArgHelper(double A) : Value(A) {}
};

// printf-style formatting with fixed US-English number settings: %s, %d (width, precision as
// minimum digit count), %u, %x/%X, %f/%e/%g (precision), %%; "-" left-justifies, "0" pads.
// A missing argument or a mismatched type is written as the empty text.
String Format(StringView AFormat, std::initializer_list<FormatArgHelper> AArgs);

}  // namespace lanvex
