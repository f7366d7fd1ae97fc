/*
 * UTF-16 text helpers. They convert to and from UTF-8, writing U+FFFD for malformed input, and
 * offer Copy, Delete, Insert and Pos with positions counted from 1. They also provide ASCII and
 * partial non-ASCII case mapping, range-checked integer parsing and a printf-like Format over a
 * list of tagged arguments. The decoder and encoder count output units when given a null buffer,
 * and StringToUtf8 uses that for a two-pass conversion. Format walks its pattern, reads each
 * conversion, formats the next argument and pads the result to its width.
 */
#include "platform/String.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/Exception.h"

namespace lanvex {

int Utf8Decode(const std::uint8_t* ABytes, int ACount, Char* AOut, int ACapacity) {
  int LWritten = 0;
  // LEmit writes one code point as a single unit or as a surrogate pair. With a null AOut it only
  // counts. When a unit or pair would not fit it returns false, so decoding stops without writing
  // half a pair.
  auto LEmit = [&](char32_t ACodePoint) {
    const int LUnits = ACodePoint >= 0x10000 ? 2 : 1;
    if (AOut == nullptr) {
      LWritten += LUnits;
      return true;
    }
    if (LWritten + LUnits > ACapacity) return false;
    if (LUnits == 2) {
      ACodePoint -= 0x10000;
      // U+1F600 minus 0x10000 is 0xF600, which gives a high unit of 0xD800 + 0x3D = 0xD83D and a
      // low unit of 0xDC00 + 0x200 = 0xDE00.
      AOut[LWritten] = static_cast<Char>(0xD800 + (ACodePoint >> 10));
      AOut[LWritten + 1] = static_cast<Char>(0xDC00 + (ACodePoint & 0x3FF));
    } else {
      AOut[LWritten] = static_cast<Char>(ACodePoint);
    }
    LWritten += LUnits;
    return true;
  };
  int i = 0;
  while (i < ACount) {
    const std::uint8_t b = ABytes[i];
    if (b < 0x80) {
      if (!LEmit(b)) break;
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (which rules out overlong forms,
    // surrogates and code points above U+10FFFF).
    int LLen = 0;
    std::uint8_t LLo = 0x80, LHi = 0xBF;
    char32_t LCp = 0;
    // A lead byte from 0x80 to 0xC1 or from 0xF5 to 0xFF leaves LLen at 0, so it becomes one
    // U+FFFD and consumes one byte.
    if (b >= 0xC2 && b <= 0xDF) {
      LLen = 2, LCp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      LLen = 3, LCp = b & 0x0F;
      // For example, ED A0 80 would encode U+D800, and its 0xA0 fails the 0x9F upper bound.
      if (b == 0xE0) LLo = 0xA0;
      if (b == 0xED) LHi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      LLen = 4, LCp = b & 0x07;
      if (b == 0xF0) LLo = 0x90;
      if (b == 0xF4) LHi = 0x8F;
    }
    int k = 1;
    if (LLen > 0) {
      // Only the first continuation byte is held to the narrowed range; after it the bounds go
      // back to 0x80–0xBF. A bad byte or the end of input stops the loop with k below LLen.
      for (; k < LLen && i + k < ACount; ++k) {
        const std::uint8_t c = ABytes[i + k];
        if (c < LLo || c > LHi) break;
        LCp = (LCp << 6) | (c & 0x3F);
        LLo = 0x80, LHi = 0xBF;
      }
    }
    // A broken sequence gives one U+FFFD for the bytes taken so far, and decoding resumes at the
    // byte that broke it: E2 82 41 gives U+FFFD and then "A".
    if (!LEmit(k == LLen ? LCp : char32_t{0xFFFD})) break;
    i += k;
  }
  return LWritten;
}

String Utf8ToString(std::string_view AText) {
  // Never more UTF-16 units than bytes: only four-byte sequences give two units.
  const int n = static_cast<int>(AText.size());
  String LOut(AText.size(), u'\0');
  LOut.resize(static_cast<std::size_t>(
      Utf8Decode(reinterpret_cast<const std::uint8_t*>(AText.data()), n, LOut.data(), n)));
  return LOut;
}

std::size_t Utf8Encode(const Char* AChars, std::size_t ACount, std::uint8_t* AOut,
                       std::size_t ACapacity) {
  std::size_t LWritten = 0;
  for (std::size_t i = 0; i < ACount; ++i) {
    char32_t LCp = AChars[i];
    // Only a high surrogate followed by a low one is combined: D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600.
    if (LCp >= 0xD800 && LCp <= 0xDBFF && i + 1 < ACount && AChars[i + 1] >= 0xDC00 &&
        AChars[i + 1] <= 0xDFFF) {
      LCp = 0x10000 + ((LCp - 0xD800) << 10) + (AChars[i + 1] - 0xDC00);
      ++i;
    } else if (LCp >= 0xD800 && LCp <= 0xDFFF) {
      // A lone surrogate of either kind is written as U+FFFD, which takes three bytes.
      LCp = 0xFFFD;
    }
    const std::size_t LLen = LCp < 0x80 ? 1 : LCp < 0x800 ? 2 : LCp < 0x10000 ? 3 : 4;
    if (AOut == nullptr) {
      LWritten += LLen;
      continue;
    }
    // With an output buffer, a code point that does not fit ends the encoding, so no partial
    // sequence is written.
    if (LWritten + LLen > ACapacity) break;
    std::uint8_t* o = AOut + LWritten;
    switch (LLen) {
      case 1:
        o[0] = static_cast<std::uint8_t>(LCp);
        break;
      case 2:
        o[0] = static_cast<std::uint8_t>(0xC0 | (LCp >> 6));
        o[1] = static_cast<std::uint8_t>(0x80 | (LCp & 0x3F));
        break;
      case 3:
        o[0] = static_cast<std::uint8_t>(0xE0 | (LCp >> 12));
        o[1] = static_cast<std::uint8_t>(0x80 | ((LCp >> 6) & 0x3F));
        o[2] = static_cast<std::uint8_t>(0x80 | (LCp & 0x3F));
        break;
      default:
        o[0] = static_cast<std::uint8_t>(0xF0 | (LCp >> 18));
        o[1] = static_cast<std::uint8_t>(0x80 | ((LCp >> 12) & 0x3F));
        o[2] = static_cast<std::uint8_t>(0x80 | ((LCp >> 6) & 0x3F));
        o[3] = static_cast<std::uint8_t>(0x80 | (LCp & 0x3F));
        break;
    }
    LWritten += LLen;
  }
  return LWritten;
}

std::string StringToUtf8(StringView AText) {
  // The first pass only counts bytes; the second writes into a string of exactly that size.
  std::string LOut(Utf8Encode(AText.data(), AText.size(), nullptr, 0), '\0');
  Utf8Encode(AText.data(), AText.size(), reinterpret_cast<std::uint8_t*>(LOut.data()), LOut.size());
  return LOut;
}

String AsciiToString(std::string_view AText) {
  String LOut(AText.size(), u'\0');
  // Each byte becomes the unit of the same value, so 0x80–0xFF map to U+0080–U+00FF and are not
  // decoded as UTF-8.
  for (std::size_t i = 0; i < AText.size(); ++i) LOut[i] = static_cast<unsigned char>(AText[i]);
  return LOut;
}

std::size_t Pos(StringView ASubStr, StringView AText, std::size_t AFrom) {
  // Positions count from 1, and 0 means not found: Pos("lo", "hello", 1) gives 4. An empty
  // substring, or an AFrom outside 1..size, also gives 0.
  if (ASubStr.empty() || AFrom < 1 || AFrom > AText.size()) return 0;
  const auto p = AText.find(ASubStr, AFrom - 1);
  return p == StringView::npos ? 0 : p + 1;
}

String Copy(StringView AText, std::ptrdiff_t AIndex, std::ptrdiff_t ACount) {
  // An index below 1 is moved to 1, and the count is cut to what remains: Copy("hello", 4, 10)
  // gives "lo".
  if (AIndex < 1) AIndex = 1;
  const auto LLen = static_cast<std::ptrdiff_t>(AText.size());
  if (AIndex > LLen || ACount <= 0) return String();
  const auto LAvail = LLen - AIndex + 1;
  return String(AText.substr(static_cast<std::size_t>(AIndex - 1),
                             static_cast<std::size_t>(ACount < LAvail ? ACount : LAvail)));
}

void Delete(String& AText, std::ptrdiff_t AIndex, std::ptrdiff_t ACount) {
  const auto LLen = static_cast<std::ptrdiff_t>(AText.size());
  // Unlike Copy, an index below 1 deletes nothing.
  if (AIndex < 1 || AIndex > LLen || ACount <= 0) return;
  const auto LAvail = LLen - AIndex + 1;
  AText.erase(static_cast<std::size_t>(AIndex - 1),
              static_cast<std::size_t>(ACount < LAvail ? ACount : LAvail));
}

void Insert(StringView ASource, String& AText, std::ptrdiff_t AIndex) {
  const auto LLen = static_cast<std::ptrdiff_t>(AText.size());
  if (AIndex < 1) AIndex = 1;
  // The index is clamped to 1..size+1, so a large index appends.
  if (AIndex > LLen + 1) AIndex = LLen + 1;
  AText.insert(static_cast<std::size_t>(AIndex - 1), ASource);
}

String Trim(StringView AText) {
  // Any unit up to U+0020 counts as blank, control characters included.
  std::size_t b = 0, e = AText.size();
  while (b < e && AText[b] <= u' ') ++b;
  while (e > b && AText[e - 1] <= u' ') --e;
  return String(AText.substr(b, e - b));
}

String TrimLeft(StringView AText) {
  std::size_t b = 0;
  while (b < AText.size() && AText[b] <= u' ') ++b;
  return String(AText.substr(b));
}

String TrimRight(StringView AText) {
  std::size_t e = AText.size();
  while (e > 0 && AText[e - 1] <= u' ') --e;
  return String(AText.substr(0, e));
}

Char UpCaseChar(Char c) {
  // Only ASCII letters change; every other unit passes through.
  return (c >= u'a' && c <= u'z') ? static_cast<Char>(c - 32) : c;
}
Char LowCaseChar(Char c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<Char>(c + 32) : c;
}

String UpperCase(StringView AText) {
  String LOut(AText);
  for (auto& c : LOut) c = UpCaseChar(c);
  return LOut;
}

String LowerCase(StringView AText) {
  String LOut(AText);
  for (auto& c : LOut) c = LowCaseChar(c);
  return LOut;
}

Char UnicodeUpper(Char c) {
  // In Latin-1, 0xE0–0xFE move down by 0x20, except the division sign 0xF7. 0xFF maps to U+0178,
  // and 0xDF stays as it is.
  if (c < 0x80) return UpCaseChar(c);
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<Char>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A alternates upper/lower, with two shifted runs.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : c - 1;
    // These units are returned unchanged.
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    // Outside the shifted runs, even codes are upper and odd codes lower, so 0x101 maps to 0x100.
    // Inside a shifted run, 0x13A maps to 0x139.
    return (c & 1) ? c - 1 : c;
  }
  // Final sigma 0x3C2 is skipped, because 0x3A2 is not a capital letter.
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return static_cast<Char>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<Char>(c - 0x20);
  // Cyrillic 0x450–0x45F map to 0x400–0x40F, which lie 0x50 lower.
  if (c >= 0x450 && c <= 0x45F) return static_cast<Char>(c - 0x50);
  return c;
}

Char UnicodeLower(Char c) {
  if (c < 0x80) return LowCaseChar(c);
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<Char>(c + 0x20);
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F) {
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
    // 0x130 is kept too; the parity rule below would otherwise turn it into 0x131.
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return (c & 1) ? c : c + 1;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return static_cast<Char>(c + 0x20);
  if (c >= 0x410 && c <= 0x42F) return static_cast<Char>(c + 0x20);
  if (c >= 0x400 && c <= 0x40F) return static_cast<Char>(c + 0x50);
  return c;
}

String AnsiUpperCase(StringView AText) {
  String LOut(AText);
  for (auto& c : LOut) c = UnicodeUpper(c);
  return LOut;
}

String AnsiLowerCase(StringView AText) {
  String LOut(AText);
  for (auto& c : LOut) c = UnicodeLower(c);
  return LOut;
}

namespace {
// The result is the difference of the first folded units that differ, so only its sign matters.
// When one text is a prefix of the other, the shorter sorts first: "ab" comes before "abc".
template <typename Fold>
int CompareFolded(StringView A, StringView B, Fold AFold) {
  const std::size_t n = A.size() < B.size() ? A.size() : B.size();
  for (std::size_t i = 0; i < n; ++i) {
    const int a = AFold(A[i]);
    const int b = AFold(B[i]);
    if (a != b) return a - b;
  }
  if (A.size() == B.size()) return 0;
  return A.size() < B.size() ? -1 : 1;
}
}  // namespace

int CompareText(StringView A, StringView B) {
  return CompareFolded(A, B, UpCaseChar);
}
bool SameText(StringView A, StringView B) {
  // Header names are looked up with this many times per request: no call per character.
  if (A.size() != B.size()) return false;
  for (std::size_t i = 0; i < A.size(); ++i) {
    const Char a = A[i];
    const Char b = B[i];
    // Units that differ only in bit 0x20 match only when the unit with that bit set is a letter
    // from a to z. 'A' (0x41) and 'a' (0x61) match; '@' (0x40) and '`' (0x60) do not.
    if (a != b && ((a | 0x20) != (b | 0x20) || (a | 0x20) < u'a' || (a | 0x20) > u'z')) {
      return false;
    }
  }
  return true;
}
int AnsiCompareText(StringView A, StringView B) {
  return CompareFolded(A, B, UnicodeUpper);
}
bool AnsiSameText(StringView A, StringView B) {
  // The size check returns early for unequal lengths, before any folding.
  return A.size() == B.size() && AnsiCompareText(A, B) == 0;
}

String IntToStr(std::int64_t AValue) {
  const std::string s = std::to_string(AValue);
  return AsciiToString(s);
}

String UIntToStr(std::uint64_t AValue) {
  return AsciiToString(std::to_string(AValue));
}

String IntToHex(std::uint64_t AValue, int ADigits) {
  static constexpr char16_t LKDigits[] = u"0123456789ABCDEF";
  String LOut;
  do {
    // Digits are prepended from the lowest nibble, and the do loop writes "0" for zero. ADigits
    // pads with leading zeros but never truncates: IntToHex(255, 4) gives "00FF".
    LOut.insert(LOut.begin(), LKDigits[AValue & 0xF]);
    AValue >>= 4;
  } while (AValue != 0);
  while (static_cast<int>(LOut.size()) < ADigits) LOut.insert(LOut.begin(), u'0');
  return LOut;
}

namespace {
bool ParseInteger(StringView t, std::int64_t AMin, std::int64_t AMax, std::int64_t& v) {
  std::size_t i = 0;
  bool LNeg = false;
  // The text may start with one sign, then "$" or "0x"/"0X" for hexadecimal. Blanks are not
  // allowed anywhere, and a text holding only a sign or a prefix fails.
  if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) {
    LNeg = t[i] == u'-';
    ++i;
  }
  unsigned LBase = 10;
  if (i < t.size() && t[i] == u'$') {
    LBase = 16;
    ++i;
  } else if (i + 1 < t.size() && t[i] == u'0' && (t[i + 1] == u'x' || t[i + 1] == u'X')) {
    LBase = 16;
    i += 2;
  }
  if (i >= t.size()) return false;
  // Accumulate the magnitude unsigned; the negative limit is one larger than the positive.
  const std::uint64_t LLimit =
      LNeg ? static_cast<std::uint64_t>(-(AMin + 1)) + 1 : static_cast<std::uint64_t>(AMax);
  // With 32-bit limits, "-2147483648" fits and "2147483648" fails.
  std::uint64_t LAcc = 0;
  for (; i < t.size(); ++i) {
    const Char c = t[i];
    unsigned d;
    if (c >= u'0' && c <= u'9') {
      d = c - u'0';
    } else if (LBase == 16 && c >= u'a' && c <= u'f') {
      d = c - u'a' + 10;
    } else if (LBase == 16 && c >= u'A' && c <= u'F') {
      d = c - u'A' + 10;
    } else {
      return false;
    }
    // The overflow test comes before multiplying: LAcc * base + d stays within the limit exactly
    // when LAcc <= (limit - d) / base in integer division.
    if (LAcc > (LLimit - d) / LBase) return false;
    LAcc = LAcc * LBase + d;
  }
  if (LNeg) {
    // Writing ~(LAcc - 1) gives -LAcc without overflow even for the minimum, so a magnitude of
    // 2^63 becomes INT64_MIN.
    v = LAcc == 0 ? 0 : static_cast<std::int64_t>(~(LAcc - 1));
  } else {
    v = static_cast<std::int64_t>(LAcc);
  }
  return true;
}

[[noreturn]] void RaiseNotInteger(StringView AText) {
  throw EConvertError(Format(u"'%s' is not a valid integer value", {String(AText)}));
}

// Kept out of Format: its text buffer would otherwise enlarge the frame of every Format call,
// and thread stacks are kept small.
[[gnu::noinline]] String FormatFloat(char AConversion, int APrecision, double AValue) {
  // snprintf honours LC_NUMERIC; normalise the decimal separator to "." afterwards.
  const char LFmt[8] = {'%', '.', '*', AConversion, 0};
  char LBuf[512];
  // LFmt is "%.*" plus the conversion letter, with the precision passed as an argument. snprintf
  // cuts any output longer than 511 characters.
  std::snprintf(LBuf, sizeof LBuf, LFmt, APrecision, AValue);
  String LPiece = AsciiToString(LBuf);
  for (auto& LCh : LPiece)
    if (LCh == u',') LCh = u'.';
  return LPiece;
}

}  // namespace

bool TryStrToInt(StringView AText, std::int32_t& VValue) {
  std::int64_t v;
  if (!ParseInteger(AText, std::numeric_limits<std::int32_t>::min(),
                    std::numeric_limits<std::int32_t>::max(), v))
    return false;
  // ParseInteger has already checked the 32-bit range, so the narrowing keeps the value.
  VValue = static_cast<std::int32_t>(v);
  return true;
}

bool TryStrToInt64(StringView AText, std::int64_t& VValue) {
  return ParseInteger(AText, std::numeric_limits<std::int64_t>::min(),
                      std::numeric_limits<std::int64_t>::max(), VValue);
}

std::int32_t StrToInt(StringView AText) {
  std::int32_t v;
  if (!TryStrToInt(AText, v)) RaiseNotInteger(AText);
  return v;
}

std::int64_t StrToInt64(StringView AText) {
  std::int64_t v;
  if (!TryStrToInt64(AText, v)) RaiseNotInteger(AText);
  return v;
}

std::int32_t StrToIntDef(StringView AText, std::int32_t ADefault) {
  std::int32_t v;
  // The default is returned on any failure: an empty text, a stray character or a value out of
  // range.
  return TryStrToInt(AText, v) ? v : ADefault;
}

std::int64_t StrToInt64Def(StringView AText, std::int64_t ADefault) {
  std::int64_t v;
  return TryStrToInt64(AText, v) ? v : ADefault;
}

namespace {

// One conversion of a Format pattern: %[flags][width][.precision]conversion.
struct TFormatSpec {
  bool Left = false;  // "-": padded on the right
  bool Zero = false;  // "0": a number padded with zeros after its sign
  int Width = 0;
  int Precision = -1;  // none given
  Char Conversion = 0;
};

// The decimal digits at VPos, stopping short of overflow (the rest are skipped).
int ReadFormatNumber(StringView AFormat, std::size_t& VPos) {
  int LValue = 0;
  for (; VPos < AFormat.size() && AFormat[VPos] >= u'0' && AFormat[VPos] <= u'9'; ++VPos) {
    if (LValue <= (std::numeric_limits<int>::max() - 9) / 10) {
      LValue = LValue * 10 + (AFormat[VPos] - u'0');
    }
  }
  return LValue;
}

// The conversion after a "%" at VPos; false when the pattern ends inside it.
bool ReadFormatSpec(StringView AFormat, std::size_t& VPos, TFormatSpec& VSpec) {
  // Flags may repeat in any order, so "%-05d" sets both, and Left wins when padding.
  for (; VPos < AFormat.size() && (AFormat[VPos] == u'-' || AFormat[VPos] == u'0'); ++VPos) {
    (AFormat[VPos] == u'-' ? VSpec.Left : VSpec.Zero) = true;
  }
  VSpec.Width = ReadFormatNumber(AFormat, VPos);
  if (VPos < AFormat.size() && AFormat[VPos] == u'.') {
    ++VPos;
    VSpec.Precision = ReadFormatNumber(AFormat, VPos);
  }
  // A pattern that ends after "%", the flags, the width or the precision returns false. Format
  // then stops and drops that conversion's text.
  if (VPos >= AFormat.size()) return false;
  VSpec.Conversion = AFormat[VPos++];
  return true;
}

// Either integer kind as 64 bits; false for none or another kind.
bool FormatArgAsInteger(const FormatArg* AArg, std::int64_t& VValue) {
  if (AArg == nullptr) return false;
  if (const auto* LSigned = std::get_if<std::int64_t>(AArg)) {
    VValue = *LSigned;
    return true;
  }
  if (const auto* LUnsigned = std::get_if<std::uint64_t>(AArg)) {
    // An unsigned value above INT64_MAX wraps to negative here. Callers that need the sign check
    // the variant's kind, as FormatDecimalPiece does.
    VValue = static_cast<std::int64_t>(*LUnsigned);
    return true;
  }
  return false;
}

// %s: text, or an integer in decimal; the precision cuts it.
String FormatTextPiece(const TFormatSpec& ASpec, const FormatArg* AArg) {
  if (AArg == nullptr) return String();
  String LPiece;
  if (const auto* LText = std::get_if<String>(AArg)) {
    LPiece = *LText;
  } else if (const auto* LSigned = std::get_if<std::int64_t>(AArg)) {
    LPiece = IntToStr(*LSigned);
  } else if (const auto* LUnsigned = std::get_if<std::uint64_t>(AArg)) {
    LPiece = UIntToStr(*LUnsigned);
  }
  // A double matches no branch above and leaves the piece empty. The precision cuts text, so
  // "%.3s" of "abcdef" gives "abc".
  if (ASpec.Precision >= 0 && static_cast<std::size_t>(ASpec.Precision) < LPiece.size()) {
    LPiece.resize(static_cast<std::size_t>(ASpec.Precision));
  }
  return LPiece;
}

// %d and %u: the argument's own signedness decides; the precision is the least digit count.
String FormatDecimalPiece(const TFormatSpec& ASpec, const FormatArg* AArg) {
  std::int64_t LValue = 0;
  if (!FormatArgAsInteger(AArg, LValue)) return String();
  // An unsigned argument is never treated as negative. For a negative one, 0 - LMagnitude gives
  // the magnitude, INT64_MIN included: -5 gives "5" and then the minus sign.
  const bool LNegative = !std::holds_alternative<std::uint64_t>(*AArg) && LValue < 0;
  const auto LMagnitude = static_cast<std::uint64_t>(LValue);
  String LDigits = UIntToStr(LNegative ? 0 - LMagnitude : LMagnitude);
  // "%.3d" of 7 gives "007", and of -7 gives "-007".
  if (ASpec.Precision > 0 && LDigits.size() < static_cast<std::size_t>(ASpec.Precision)) {
    LDigits.insert(0, static_cast<std::size_t>(ASpec.Precision) - LDigits.size(), u'0');
  }
  return LNegative ? u"-" + LDigits : LDigits;
}

// %x and %X: the 64-bit pattern; the precision is the least digit count.
String FormatHexPiece(const TFormatSpec& ASpec, const FormatArg* AArg) {
  std::int64_t LValue = 0;
  if (!FormatArgAsInteger(AArg, LValue)) return String();
  const String LDigits =
      IntToHex(static_cast<std::uint64_t>(LValue), ASpec.Precision > 0 ? ASpec.Precision : 1);
  // For %x the digits of IntToHex are lowered, so -1 gives "ffffffffffffffff".
  return ASpec.Conversion == u'x' ? LowerCase(LDigits) : LDigits;
}

// %f, %e and %g of a floating-point or integer argument; precision 6 unless given.
String FormatFloatPiece(const TFormatSpec& ASpec, const FormatArg* AArg) {
  double LValue = 0;
  std::int64_t LInteger = 0;
  if (AArg != nullptr && std::holds_alternative<double>(*AArg)) {
    LValue = std::get<double>(*AArg);
  } else if (FormatArgAsInteger(AArg, LInteger)) {
    // An integer argument is converted to double, so "%f" of 3 gives "3.000000".
    LValue = static_cast<double>(LInteger);
  } else {
    return String();
  }
  return FormatFloat(static_cast<char>(ASpec.Conversion), ASpec.Precision < 0 ? 6 : ASpec.Precision,
                     LValue);
}

// The argument as the conversion writes it; empty for a missing or mismatched argument and
// for an unknown conversion.
String FormatPiece(const TFormatSpec& ASpec, const FormatArg* AArg) {
  switch (ASpec.Conversion) {
    case u's':
      return FormatTextPiece(ASpec, AArg);
    case u'd':
    case u'u':
      return FormatDecimalPiece(ASpec, AArg);
    case u'x':
    case u'X':
      return FormatHexPiece(ASpec, AArg);
    case u'f':
    case u'e':
    case u'g':
      return FormatFloatPiece(ASpec, AArg);
    default:
      return String();
  }
}

// Up to the width: blanks on the right ("-"), zeros after a number's sign ("0"), else blanks
// on the left.
void PadFormatPiece(const TFormatSpec& ASpec, String& VPiece) {
  if (VPiece.size() >= static_cast<std::size_t>(ASpec.Width)) return;
  const std::size_t LPad = static_cast<std::size_t>(ASpec.Width) - VPiece.size();
  if (ASpec.Left) {
    VPiece.append(LPad, u' ');
  } else if (ASpec.Zero && ASpec.Conversion != u's') {
    // Zeros go after a leading minus: "%05d" of -42 gives "-0042". For %s the "0" flag pads with
    // blanks instead.
    VPiece.insert(!VPiece.empty() && VPiece[0] == u'-' ? 1 : 0, LPad, u'0');
  } else {
    VPiece.insert(0, LPad, u' ');
  }
}

}  // namespace

String Format(StringView AFormat, std::initializer_list<FormatArgHelper> AArgs) {
  String LOut;
  LOut.reserve(AFormat.size() + 16);
  auto LArg = AArgs.begin();
  std::size_t LPos = 0;
  while (LPos < AFormat.size()) {
    const std::size_t LPercent = AFormat.find(u'%', LPos);
    // This copies the literal text up to the next "%". When no "%" is left, the count npos - LPos
    // takes the rest of the pattern.
    LOut.append(AFormat.substr(LPos, LPercent - LPos));
    if (LPercent == StringView::npos) break;
    LPos = LPercent + 1;
    // "%%" writes one "%" and takes no argument.
    if (LPos < AFormat.size() && AFormat[LPos] == u'%') {
      LOut.push_back(u'%');
      ++LPos;
      continue;
    }
    TFormatSpec LSpec;
    if (!ReadFormatSpec(AFormat, LPos, LSpec)) break;
    // Every conversion takes the next argument, whether it can write it or not.
    const FormatArg* LValue = LArg != AArgs.end() ? &(LArg++)->Value : nullptr;
    // A missing argument gives an empty piece that is still padded to the width; extra arguments
    // are ignored.
    String LPiece = FormatPiece(LSpec, LValue);
    PadFormatPiece(LSpec, LPiece);
    LOut += LPiece;
  }
  return LOut;
}

}  // namespace lanvex
