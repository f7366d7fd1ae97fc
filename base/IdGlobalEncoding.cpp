/*
 * Implements the text encodings: the public GetByteCount, GetBytes, GetCharCount, GetChars and
 * GetString overloads of IIdTextEncoding check their ranges, then call the virtual Do* methods
 * that each encoding overrides. ASCII, 8-bit and UTF-16 convert inline, UTF-7 uses a local codec,
 * and UTF-8 calls Utf8Encode and Utf8Decode. Other code pages go through iconv with a new
 * converter for each call, except ISO-8859-1, which is converted directly. Most producing
 * overloads first count and then fill, so every Do* pair must agree on sizes. Shared instances are
 * created lazily in atomic slots keyed by the resolved kind and are never freed.
 */
#include "base/IdGlobalEncoding.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/IdException.h"
#include "platform/Exception.h"

namespace lanvex {

// The kind used when ekDefault is requested. ResolveKind reads it with relaxed order, and a stored
// ekDefault is treated as ASCII.
std::atomic<TIdTextEncodingKind> DefaultTextEncodingKind{ekASCII};

namespace {

// Messages for argument errors; RaiseArg fills the %d forms with the rejected value.
constexpr char16_t RSCharIndexOutOfBounds[] = u"Character index out of bounds (%d)";
constexpr char16_t RSInvalidCharCount[] = u"Invalid count (%d)";
constexpr char16_t RSInvalidDestinationIndex[] = u"Invalid destination index (%d)";
constexpr char16_t RSInvalidDestinationArray[] = u"Invalid destination array";
constexpr char16_t RSInvalidSourceArray[] = u"Invalid source array";
constexpr char16_t RSInvalidCodePage[] = u"Invalid codepage (%d)";

// Each undecodable byte or sequence becomes this character.
constexpr Char Id_ReplacementChar = 0xFFFD;
// The single-byte encoders write this for any character at or above their limit.
constexpr std::uint8_t Id_QuestionMark = '?';

// Argument errors are failures of the caller, not of the network: the platform's base class.
[[noreturn]] void RaiseArg(const char16_t* AFormat, int AValue) {
  throw Exception(Format(AFormat, {AValue}));
}
// The form for messages that take no value.
[[noreturn]] void RaiseArg(const char16_t* AMessage) {
  throw Exception(String(AMessage));
}

// A 0-based range of a character array.
void CheckCharRange(std::size_t ALength, int AIndex, int ACount) {
  // The index must lie inside the array, so an empty array fails even with a count of 0. With size
  // 5: index 5 raises, index 2 with count 3 passes, and index 2 with count 4 raises.
  if (AIndex < 0 || static_cast<std::size_t>(AIndex) >= ALength)
    RaiseArg(RSCharIndexOutOfBounds, AIndex);
  // The subtraction cannot wrap, because the line above has already ensured AIndex < ALength.
  if (ACount < 0 || static_cast<std::size_t>(ACount) > ALength - static_cast<std::size_t>(AIndex))
    RaiseArg(RSInvalidCharCount, ACount);
}

// A 1-based range of a string; an index just past the end with count 0 is valid.
void CheckStringRange(std::size_t ALength, int AIndex, int ACount) {
  // LRemain is the number of characters from AIndex to the end. With length 5: index 6 and count 0
  // give LRemain 0 and pass, while index 7 gives LRemain -1, so even count 0 raises.
  if (AIndex <= 0) RaiseArg(RSCharIndexOutOfBounds, AIndex);
  const std::int64_t LRemain = static_cast<std::int64_t>(ALength) - AIndex + 1;
  if (ACount < 0 || ACount > LRemain) RaiseArg(RSInvalidCharCount, ACount);
}

// Works like CheckCharRange: an index at or past the end raises, so an empty byte array always
// fails.
void CheckByteRange(std::size_t ALength, int AIndex, int ACount) {
  if (AIndex < 0 || static_cast<std::size_t>(AIndex) >= ALength)
    RaiseArg(RSInvalidDestinationIndex, AIndex);
  if (ACount < 0) RaiseArg(RSInvalidCharCount, ACount);
  if (static_cast<std::size_t>(ACount) > ALength - static_cast<std::size_t>(AIndex)) {
    RaiseArg(RSInvalidDestinationArray);
  }
}

// A count of the encodings' int interface as the platform's size; a negative count is none.
std::size_t CountOf(int ACount) {
  // Turns a negative count into 0 before the cast, so -3 becomes 0 rather than a huge size.
  return static_cast<std::size_t>(std::max(ACount, 0));
}

// UTF-16 surrogate ranges. A high unit followed by a low unit forms one code point.
bool IsHighSurrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char32_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

// ---- UTF-7 ---------------------------------------------------------------------------------

constexpr char Id_Base64Chars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of Id_Base64Chars. The -1 for any other byte is what ends a shifted run in
// Utf7Decode.
int Base64Value(std::uint8_t b) {
  if (b >= 'A' && b <= 'Z') return b - 'A';
  if (b >= 'a' && b <= 'z') return b - 'a' + 26;
  if (b >= '0' && b <= '9') return b - '0' + 52;
  if (b == '+') return 62;
  if (b == '/') return 63;
  return -1;
}

// Characters written as themselves: the direct and the optional direct set, less "\" and "~".
bool Utf7Direct(Char c) {
  // Non-ASCII characters leave here, so the cast to char below only ever sees 7-bit values.
  if (c >= 0x80) return false;
  if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')) return true;
  // The c != 0 test is needed because strchr also finds the terminating NUL when searching for
  // '\0'.
  return std::strchr("'(),-./:? \t\r\n!\"#$%&*;<=>@[]^_`{|}", static_cast<char>(c)) != nullptr &&
         c != 0;
}

// Encodes; with AOut null only counts. A shifted run always ends with "-".
int Utf7Encode(const Char* AChars, int ACount, std::uint8_t* AOut, int ACapacity) {
  // LPut counts every byte but stores only within ACapacity. In counting mode the return is the
  // full length; when writing, the excess is silently dropped.
  int LWritten = 0;
  auto LPut = [&](std::uint8_t b) {
    if (AOut != nullptr && LWritten < ACapacity) AOut[LWritten] = b;
    ++LWritten;
  };
  int i = 0;
  while (i < ACount) {
    const Char c = AChars[i];
    if (Utf7Direct(c)) {
      LPut(static_cast<std::uint8_t>(c));
      ++i;
    } else if (c == u'+') {
      // A literal "+" is written as "+-" so the decoder does not open a shifted run.
      LPut('+');
      LPut('-');
      ++i;
    } else {
      // Each UTF-16 unit of the run adds 16 bits, and 6-bit groups go out while at least 6 are
      // pending. For U+00E9: "A", then "O", then the 4 leftover bits padded to "k", giving
      // "+AOk-".
      LPut('+');
      std::uint32_t LBits = 0;
      int LNbits = 0;
      for (; i < ACount && !Utf7Direct(AChars[i]) && AChars[i] != u'+'; ++i) {
        LBits = (LBits << 16) | AChars[i];
        LNbits += 16;
        while (LNbits >= 6) {
          LNbits -= 6;
          LPut(static_cast<std::uint8_t>(Id_Base64Chars[(LBits >> LNbits) & 0x3F]));
        }
        // Keeps only the unsent bits (fewer than 6), so the next 16-bit shift stays within 32
        // bits.
        LBits &= (1u << LNbits) - 1;
      }
      if (LNbits > 0)
        LPut(static_cast<std::uint8_t>(Id_Base64Chars[(LBits << (6 - LNbits)) & 0x3F]));
      LPut('-');
    }
  }
  // When writing, bytes past ACapacity were never stored, so the count is capped.
  return AOut == nullptr ? LWritten : std::min(LWritten, ACapacity);
}

// Decodes; with AOut null only counts. Bytes >= 128 become U+FFFD; left-over bits are dropped.
int Utf7Decode(const std::uint8_t* ABytes, int ACount, Char* AOut, int ACapacity) {
  // LEmit returns false once the buffer is full, and every caller then stops decoding. In counting
  // mode it never fails.
  int LWritten = 0;
  auto LEmit = [&](Char c) {
    if (AOut != nullptr) {
      if (LWritten >= ACapacity) return false;
      AOut[LWritten] = c;
    }
    ++LWritten;
    return true;
  };
  bool LShifted = false;
  std::uint32_t LBits = 0;
  int LNbits = 0;
  for (int i = 0; i < ACount; ++i) {
    const std::uint8_t b = ABytes[i];
    if (LShifted) {
      const int v = Base64Value(b);
      if (v >= 0) {
        LBits = (LBits << 6) | static_cast<std::uint32_t>(v);
        LNbits += 6;
        // Every 16 accumulated bits yield one UTF-16 unit. A surrogate pair therefore passes
        // through as two units.
        if (LNbits >= 16) {
          LNbits -= 16;
          if (!LEmit(static_cast<Char>(LBits >> LNbits))) break;
          LBits &= (1u << LNbits) - 1;
        }
        continue;
      }
      // A non-Base64 byte ends the shift. A "-" is swallowed; any other byte falls through and is
      // decoded as a direct byte.
      LShifted = false;
      if (b == '-') continue;
    }
    if (b == '+') {
      // "+-" decodes to a literal "+" and consumes both bytes.
      if (i + 1 < ACount && ABytes[i + 1] == '-') {
        if (!LEmit(u'+')) break;
        ++i;
      } else {
        // A "+" opens a shifted run with empty bit state. A "+" at the very end of the input
        // produces nothing.
        LShifted = true;
        LBits = 0;
        LNbits = 0;
      }
    } else if (!LEmit(b < 0x80 ? static_cast<Char>(b) : Id_ReplacementChar)) {
      break;
    }
  }
  return LWritten;
}

// ---- Code pages through iconv --------------------------------------------------------------

struct CodePageInfo {
  // The number callers pass as ACodePage.
  std::uint32_t CodePage;
  // The name given to iconv_open.
  const char* CodeSet;
  // The upper bound of bytes per character. It is copied into FMaxCharSize and used by
  // GetMaxByteCount.
  int MaxCharSize;
};

// Code-page numbers and the converter names they stand for.
constexpr CodePageInfo Id_CodePages[] = {
    {437, "CP437", 1},         {737, "CP737", 1},         {775, "CP775", 1},
    {850, "CP850", 1},         {852, "CP852", 1},         {855, "CP855", 1},
    {857, "CP857", 1},         {860, "CP860", 1},         {861, "CP861", 1},
    {862, "CP862", 1},         {863, "CP863", 1},         {864, "CP864", 1},
    {865, "CP865", 1},         {866, "CP866", 1},         {869, "CP869", 1},
    {874, "CP874", 1},         {932, "CP932", 2},         {936, "CP936", 2},
    {949, "CP949", 2},         {950, "CP950", 2},         {1200, "UTF-16LE", 4},
    {1201, "UTF-16BE", 4},     {1250, "WINDOWS-1250", 1}, {1251, "WINDOWS-1251", 1},
    {1252, "WINDOWS-1252", 1}, {1253, "WINDOWS-1253", 1}, {1254, "WINDOWS-1254", 1},
    {1255, "WINDOWS-1255", 1}, {1256, "WINDOWS-1256", 1}, {1257, "WINDOWS-1257", 1},
    {1258, "WINDOWS-1258", 1}, {10000, "MACINTOSH", 1},   {12000, "UTF-32LE", 4},
    {12001, "UTF-32BE", 4},    {20127, "ASCII", 1},       {20866, "KOI8-R", 1},
    {20932, "EUC-JP", 3},      {21866, "KOI8-U", 1},      {28591, "ISO-8859-1", 1},
    {28592, "ISO-8859-2", 1},  {28593, "ISO-8859-3", 1},  {28594, "ISO-8859-4", 1},
    {28595, "ISO-8859-5", 1},  {28596, "ISO-8859-6", 1},  {28597, "ISO-8859-7", 1},
    {28598, "ISO-8859-8", 1},  {28599, "ISO-8859-9", 1},  {28603, "ISO-8859-13", 1},
    {28605, "ISO-8859-15", 1}, {51949, "EUC-KR", 2},      {54936, "GB18030", 4},
    {65000, "UTF-7", 5},       {65001, "UTF-8", 4},
};

// Locale code-set names that differ from the converter names above.
constexpr std::pair<const char*, std::uint32_t> Id_CodeSetAliases[] = {
    {"ANSI_X3.4-1968", 20127},
    {"US-ASCII", 20127},
    {"SHIFT_JIS", 932},
    {"SJIS", 932},
    {"GBK", 936},
    {"GB2312", 936},
    {"BIG5", 950},
    {"BIG5-HKSCS", 950},
    {"EUC-KR", 51949},
    {"UTF8", 65001},
};

// A linear search; null means the number is not in the table.
const CodePageInfo* FindCodePage(std::uint32_t ACodePage) {
  for (const auto& LInfo : Id_CodePages)
    if (LInfo.CodePage == ACodePage) return &LInfo;
  return nullptr;
}

// Compares code-set names without regard to case.
bool SameCodeSet(const char* A, const char* B) {
  // Upper-cases only ASCII letters; all other bytes must match exactly.
  for (; *A != 0 && *B != 0; ++A, ++B) {
    const char a = (*A >= 'a' && *A <= 'z') ? static_cast<char>(*A - 32) : *A;
    const char b = (*B >= 'a' && *B <= 'z') ? static_cast<char>(*B - 32) : *B;
    if (a != b) return false;
  }
  // True only when both names end together, so a prefix of a name does not match.
  return *A == *B;
}

// Tries the aliases first, then the table names, then a "CP<number>" form. For example, "CP1252"
// has no direct entry but parses to 1252, which is in the table. Anything else falls back to
// 20127.
std::uint32_t CodePageOfCodeSet(const char* ACodeSet) {
  for (const auto& [name, cp] : Id_CodeSetAliases)
    if (SameCodeSet(name, ACodeSet)) return cp;
  for (const auto& LInfo : Id_CodePages)
    if (SameCodeSet(LInfo.CodeSet, ACodeSet)) return LInfo.CodePage;
  // Only the all-upper or all-lower prefix is accepted here.
  if (std::strncmp(ACodeSet, "CP", 2) == 0 || std::strncmp(ACodeSet, "cp", 2) == 0) {
    // strtoul stops at the first non-digit, so "CP850x" reads as 850.
    const std::uint32_t LCp = static_cast<std::uint32_t>(std::strtoul(ACodeSet + 2, nullptr, 10));
    if (FindCodePage(LCp) != nullptr) return LCp;
  }
  return 20127;
}

// Char buffers are handed to iconv as raw memory, so the wide code set must name the native byte
// order.
constexpr const char* Id_WideCodeSet =
    std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

// ISO-8859-1 is the first 256 code points and is converted directly: HTTP bodies default to
// it, and opening a converter per conversion cost more than the rest of a request's answer.
constexpr std::uint32_t Id_Latin1CodePage = 28591;

// One converter per conversion: an iconv_t carries shift state and must not be shared.
class IconvHandle {
 public:
  // iconv_open returns (iconv_t)-1 on failure, which is what Valid tests. Copying is deleted so
  // the descriptor is closed exactly once.
  IconvHandle(const char* ATo, const char* AFrom) : FCd(iconv_open(ATo, AFrom)) {}
  ~IconvHandle() {
    if (Valid()) iconv_close(FCd);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  bool Valid() const { return FCd != reinterpret_cast<iconv_t>(-1); }
  iconv_t Get() const { return FCd; }

 private:
  iconv_t FCd;
};

// Runs a conversion of AIn into AOut (at most ACapacity bytes; AOut null counts only). On input
// the converter rejects, AOnBad returns how many input bytes to skip and the replacement bytes.

template <class OnBad>
std::size_t RunIconv(iconv_t ACd, const std::uint8_t* AIn, std::size_t AInLen, std::uint8_t* AOut,
                     std::size_t ACapacity, OnBad AOnBad) {
  // In counting mode, output goes into this scratch buffer. LAccount adds what it holds to
  // LProduced and resets it, so input of any length can be measured.
  char LScratch[256];
  const bool LCounting = AOut == nullptr;
  std::size_t LProduced = 0;
  char* LIn = reinterpret_cast<char*>(const_cast<std::uint8_t*>(AIn));
  std::size_t LInLeft = AInLen;
  char* LOut = LCounting ? LScratch : reinterpret_cast<char*>(AOut);
  std::size_t LOutLeft = LCounting ? sizeof LScratch : ACapacity;
  auto LAccount = [&]() {
    if (LCounting) {
      LProduced += sizeof LScratch - LOutLeft;
      LOut = LScratch;
      LOutLeft = sizeof LScratch;
    }
  };
  auto LPutBytes = [&](const std::uint8_t* ABytes, std::size_t ALen) {
    // When counting, the scratch is flushed to make room. When writing, LAccount does nothing, so
    // the second test fails and the caller treats the output as full.
    if (LOutLeft < ALen) LAccount();
    if (LOutLeft < ALen) return false;
    std::memcpy(LOut, ABytes, ALen);
    LOut += ALen;
    LOutLeft -= ALen;
    return true;
  };
  bool LFull = false;
  while (LInLeft > 0 && !LFull) {
    // A result other than -1 means all input was converted.
    if (iconv(ACd, &LIn, &LInLeft, &LOut, &LOutLeft) != static_cast<std::size_t>(-1)) break;
    // When writing, a full buffer ends the conversion with the output truncated. When counting,
    // the scratch is flushed and conversion resumes.
    if (errno == E2BIG) {
      if (!LCounting) break;
      LAccount();
      continue;
    }
    // EILSEQ, or EINVAL for an incomplete sequence at the end.
    const auto [skip, replacement] =
        AOnBad(reinterpret_cast<const std::uint8_t*>(LIn), LInLeft, errno == EINVAL);
    LIn += skip;
    LInLeft -= skip;
    // A replacement that no longer fits stops the loop. An empty replacement always fits.
    LFull = !LPutBytes(replacement.data(), replacement.size());
  }
  // Ends a shift sequence of stateful code sets.
  if (!LFull && iconv(ACd, nullptr, nullptr, &LOut, &LOutLeft) == static_cast<std::size_t>(-1) &&
      errno == E2BIG && LCounting) {
    LAccount();
    iconv(ACd, nullptr, nullptr, &LOut, &LOutLeft);
  }
  LAccount();
  // When writing, the result is the room actually used.
  return LCounting ? LProduced : ACapacity - LOutLeft;
}

}  // namespace

// ---- Derived forms -------------------------------------------------------------------------

int IIdTextEncoding::GetByteCount(const TIdWideChars& AChars) const {
  // Empty input returns 0 without calling DoGetByteCount.
  return AChars.empty() ? 0 : DoGetByteCount(AChars.data(), static_cast<int>(AChars.size()));
}

int IIdTextEncoding::GetByteCount(const TIdWideChars& AChars, int ACharIndex,
                                  int ACharCount) const {
  // A 0-based range; see CheckCharRange for what it rejects.
  CheckCharRange(AChars.size(), ACharIndex, ACharCount);
  return ACharCount == 0 ? 0 : DoGetByteCount(AChars.data() + ACharIndex, ACharCount);
}

// A null pointer is allowed only with count 0.
int IIdTextEncoding::GetByteCount(const Char* AChars, int ACharCount) const {
  if (AChars == nullptr && ACharCount != 0) RaiseArg(RSInvalidSourceArray);
  if (ACharCount < 0) RaiseArg(RSInvalidCharCount, ACharCount);
  return ACharCount == 0 ? 0 : DoGetByteCount(AChars, ACharCount);
}

int IIdTextEncoding::GetByteCount(StringView AString) const {
  return AString.empty() ? 0 : DoGetByteCount(AString.data(), static_cast<int>(AString.size()));
}

// ACharIndex is 1-based, hence the -1 when offsetting the data pointer.
int IIdTextEncoding::GetByteCount(StringView AString, int ACharIndex, int ACharCount) const {
  CheckStringRange(AString.size(), ACharIndex, ACharCount);
  return ACharCount == 0 ? 0 : DoGetByteCount(AString.data() + ACharIndex - 1, ACharCount);
}

// Empty input reaches the pointer form with count 0 and yields an empty array.
TIdBytes IIdTextEncoding::GetBytes(const TIdWideChars& AChars) const {
  return GetBytes(AChars.data(), static_cast<int>(AChars.size()));
}

TIdBytes IIdTextEncoding::GetBytes(const TIdWideChars& AChars, int ACharIndex,
                                   int ACharCount) const {
  CheckCharRange(AChars.size(), ACharIndex, ACharCount);
  return GetBytes(AChars.data() + ACharIndex, ACharCount);
}

int IIdTextEncoding::GetBytes(const TIdWideChars& AChars, int ACharIndex, int ACharCount,
                              TIdBytes& VBytes, int AByteIndex) const {
  CheckCharRange(AChars.size(), ACharIndex, ACharCount);
  return GetBytes(AChars.data() + ACharIndex, ACharCount, VBytes, AByteIndex);
}

// Counts first, allocates that many bytes, then trims to what DoGetBytes actually wrote.
TIdBytes IIdTextEncoding::GetBytes(const Char* AChars, int ACharCount) const {
  const int LCount = GetByteCount(AChars, ACharCount);
  if (LCount <= 0) return {};
  TIdBytes LResult(static_cast<std::size_t>(LCount));
  LResult.resize(static_cast<std::size_t>(DoGetBytes(AChars, ACharCount, LResult.data(), LCount)));
  return LResult;
}

// The checks run in order: source, non-empty destination, count. A count of 0 returns before the
// index check, so any AByteIndex passes.
int IIdTextEncoding::GetBytes(const Char* AChars, int ACharCount, TIdBytes& VBytes,
                              int AByteIndex) const {
  if (AChars == nullptr && ACharCount != 0) RaiseArg(RSInvalidSourceArray);
  if (VBytes.empty() && ACharCount != 0) RaiseArg(RSInvalidDestinationArray);
  if (ACharCount < 0) RaiseArg(RSInvalidCharCount, ACharCount);
  if (ACharCount == 0) return 0;
  if (AByteIndex < 0 || static_cast<std::size_t>(AByteIndex) >= VBytes.size())
    RaiseArg(RSInvalidDestinationIndex, AByteIndex);
  const int LRoom = static_cast<int>(VBytes.size()) - AByteIndex;
  // The room is checked before writing, so a short destination raises rather than being partly
  // filled. For example, 2 UTF-16 characters need 4 bytes but have only 2 at index 8 of a 10-byte
  // array.
  if (LRoom < DoGetByteCount(AChars, ACharCount)) RaiseArg(RSInvalidDestinationArray);
  return DoGetBytes(AChars, ACharCount, VBytes.data() + AByteIndex, LRoom);
}

// This form does not compare room with need. The single-byte, UTF-16, UTF-7 and code-page
// implementations stop at AByteCount, so a short buffer truncates.
int IIdTextEncoding::GetBytes(const Char* AChars, int ACharCount, std::uint8_t* ABytes,
                              int AByteCount) const {
  if (AChars == nullptr && ACharCount != 0) RaiseArg(RSInvalidSourceArray);
  if (ABytes == nullptr && AByteCount != 0) RaiseArg(RSInvalidDestinationArray);
  if (ACharCount < 0) RaiseArg(RSInvalidCharCount, ACharCount);
  if (AByteCount < 0) RaiseArg(RSInvalidCharCount, AByteCount);
  if (ACharCount == 0 || AByteCount == 0) return 0;
  return DoGetBytes(AChars, ACharCount, ABytes, AByteCount);
}

TIdBytes IIdTextEncoding::GetBytes(StringView AString) const {
  return GetBytes(AString.data(), static_cast<int>(AString.size()));
}

TIdBytes IIdTextEncoding::GetBytes(StringView AString, int ACharIndex, int ACharCount) const {
  CheckStringRange(AString.size(), ACharIndex, ACharCount);
  return GetBytes(AString.data() + ACharIndex - 1, ACharCount);
}

int IIdTextEncoding::GetBytes(StringView AString, int ACharIndex, int ACharCount, TIdBytes& VBytes,
                              int AByteIndex) const {
  CheckStringRange(AString.size(), ACharIndex, ACharCount);
  return GetBytes(AString.data() + ACharIndex - 1, ACharCount, VBytes, AByteIndex);
}

int IIdTextEncoding::GetCharCount(const TIdBytes& ABytes) const {
  return ABytes.empty() ? 0 : DoGetCharCount(ABytes.data(), static_cast<int>(ABytes.size()));
}

// The same checks apply to the byte range: index inside the array, count within what follows it.
int IIdTextEncoding::GetCharCount(const TIdBytes& ABytes, int AByteIndex, int AByteCount) const {
  CheckByteRange(ABytes.size(), AByteIndex, AByteCount);
  return AByteCount == 0 ? 0 : DoGetCharCount(ABytes.data() + AByteIndex, AByteCount);
}

int IIdTextEncoding::GetCharCount(const std::uint8_t* ABytes, int AByteCount) const {
  if (ABytes == nullptr && AByteCount != 0) RaiseArg(RSInvalidSourceArray);
  if (AByteCount < 0) RaiseArg(RSInvalidCharCount, AByteCount);
  return AByteCount == 0 ? 0 : DoGetCharCount(ABytes, AByteCount);
}

TIdWideChars IIdTextEncoding::GetChars(const TIdBytes& ABytes) const {
  return GetChars(ABytes.data(), static_cast<int>(ABytes.size()));
}

TIdWideChars IIdTextEncoding::GetChars(const TIdBytes& ABytes, int AByteIndex,
                                       int AByteCount) const {
  CheckByteRange(ABytes.size(), AByteIndex, AByteCount);
  return GetChars(ABytes.data() + AByteIndex, AByteCount);
}

int IIdTextEncoding::GetChars(const TIdBytes& ABytes, int AByteIndex, int AByteCount,
                              TIdWideChars& VChars, int ACharIndex) const {
  CheckByteRange(ABytes.size(), AByteIndex, AByteCount);
  return GetChars(ABytes.data() + AByteIndex, AByteCount, VChars, ACharIndex);
}

TIdWideChars IIdTextEncoding::GetChars(const std::uint8_t* ABytes, int AByteCount) const {
  // Same count-then-fill order as the byte side; a zero count returns an empty array.
  const int LCount = GetCharCount(ABytes, AByteCount);
  if (LCount <= 0) return {};
  TIdWideChars LResult(static_cast<std::size_t>(LCount));
  LResult.resize(static_cast<std::size_t>(DoGetChars(ABytes, AByteCount, LResult.data(), LCount)));
  return LResult;
}

// ACharIndex may equal the array size. With any bytes to decode, the room test then raises because
// LRoom is 0.
int IIdTextEncoding::GetChars(const std::uint8_t* ABytes, int AByteCount, TIdWideChars& VChars,
                              int ACharIndex) const {
  if (ABytes == nullptr && AByteCount != 0) RaiseArg(RSInvalidSourceArray);
  if (AByteCount < 0) RaiseArg(RSInvalidCharCount, AByteCount);
  if (ACharIndex < 0 || static_cast<std::size_t>(ACharIndex) > VChars.size())
    RaiseArg(RSInvalidDestinationIndex, ACharIndex);
  if (AByteCount == 0) return 0;
  const int LRoom = static_cast<int>(VChars.size()) - ACharIndex;
  if (LRoom < DoGetCharCount(ABytes, AByteCount)) RaiseArg(RSInvalidDestinationArray);
  return DoGetChars(ABytes, AByteCount, VChars.data() + ACharIndex, LRoom);
}

int IIdTextEncoding::GetChars(const std::uint8_t* ABytes, int AByteCount, Char* AChars,
                              int ACharCount) const {
  if (ABytes == nullptr && AByteCount != 0) RaiseArg(RSInvalidSourceArray);
  if (AChars == nullptr && ACharCount != 0) RaiseArg(RSInvalidDestinationArray);
  if (AByteCount < 0) RaiseArg(RSInvalidCharCount, AByteCount);
  if (ACharCount < 0) RaiseArg(RSInvalidCharCount, ACharCount);
  if (AByteCount == 0 || ACharCount == 0) return 0;
  return DoGetChars(ABytes, AByteCount, AChars, ACharCount);
}

String IIdTextEncoding::GetString(const TIdBytes& ABytes) const {
  return GetString(ABytes.data(), static_cast<int>(ABytes.size()));
}

String IIdTextEncoding::GetString(const TIdBytes& ABytes, int AByteIndex, int AByteCount) const {
  CheckByteRange(ABytes.size(), AByteIndex, AByteCount);
  return GetString(ABytes.data() + AByteIndex, AByteCount);
}

// The string is sized to the counted characters and shrunk to those actually decoded.
String IIdTextEncoding::GetString(const std::uint8_t* ABytes, int AByteCount) const {
  const int LCount = GetCharCount(ABytes, AByteCount);
  if (LCount <= 0) return String();
  String LResult(static_cast<std::size_t>(LCount), u'\0');
  LResult.resize(static_cast<std::size_t>(DoGetChars(ABytes, AByteCount, LResult.data(), LCount)));
  return LResult;
}

// ---- ASCII and 8-bit -----------------------------------------------------------------------

namespace {
// Characters from ALimit up become "?".
int EncodeSingleByte(const Char* AChars, int ACharCount, std::uint8_t* ABytes, int AByteCount,
                     Char ALimit) {
  // Each UTF-16 unit maps to one byte, so a surrogate pair becomes two "?" here.
  const int n = std::min(ACharCount, AByteCount);
  for (int i = 0; i < n; ++i)
    ABytes[i] = AChars[i] < ALimit ? static_cast<std::uint8_t>(AChars[i]) : Id_QuestionMark;
  return n;
}

// Bytes from ALimit up become U+FFFD.
int DecodeSingleByte(const std::uint8_t* ABytes, int AByteCount, Char* AChars, int ACharCount,
                     unsigned ALimit) {
  // A byte below the limit becomes the code point of the same value.
  const int n = std::min(ACharCount, AByteCount);
  for (int i = 0; i < n; ++i) AChars[i] = ABytes[i] < ALimit ? ABytes[i] : Id_ReplacementChar;
  return n;
}

// ASCII keeps 0x00 to 0x7F. Latin-1 keeps every byte, mapping 0x00 to 0xFF to U+0000 to U+00FF.
constexpr Char Id_AsciiLimit = 0x80;
constexpr Char Id_Latin1Limit = 0x100;
}  // namespace

TIdASCIIEncoding::TIdASCIIEncoding() {
  FIsSingleByte = true;
  FMaxCharSize = 1;
}

// One byte per character, so the count needs no scan of the text.
int TIdASCIIEncoding::DoGetByteCount(const Char*, int ACharCount) const {
  return ACharCount;
}

int TIdASCIIEncoding::DoGetBytes(const Char* AChars, int ACharCount, std::uint8_t* ABytes,
                                 int AByteCount) const {
  return EncodeSingleByte(AChars, ACharCount, ABytes, AByteCount, Id_AsciiLimit);
}

int TIdASCIIEncoding::DoGetCharCount(const std::uint8_t*, int AByteCount) const {
  return AByteCount;
}

int TIdASCIIEncoding::DoGetChars(const std::uint8_t* ABytes, int AByteCount, Char* AChars,
                                 int ACharCount) const {
  return DecodeSingleByte(ABytes, AByteCount, AChars, ACharCount, Id_AsciiLimit);
}

TId8BitEncoding::TId8BitEncoding() {
  FIsSingleByte = true;
  FMaxCharSize = 1;
}

// Exactly one byte per character, as in ASCII; only the limit differs.
int TId8BitEncoding::DoGetByteCount(const Char*, int ACharCount) const {
  return ACharCount;
}

int TId8BitEncoding::DoGetBytes(const Char* AChars, int ACharCount, std::uint8_t* ABytes,
                                int AByteCount) const {
  return EncodeSingleByte(AChars, ACharCount, ABytes, AByteCount, Id_Latin1Limit);
}

int TId8BitEncoding::DoGetCharCount(const std::uint8_t*, int AByteCount) const {
  return AByteCount;
}

int TId8BitEncoding::DoGetChars(const std::uint8_t* ABytes, int AByteCount, Char* AChars,
                                int ACharCount) const {
  return DecodeSingleByte(ABytes, AByteCount, AChars, ACharCount, Id_Latin1Limit);
}

// ---- UTF-16 --------------------------------------------------------------------------------

TIdUTF16LittleEndianEncoding::TIdUTF16LittleEndianEncoding() {
  FIsSingleByte = false;
  // A surrogate pair takes four bytes.
  FMaxCharSize = 4;
}

// For example, 3 characters give 8.
int TIdUTF16LittleEndianEncoding::GetMaxByteCount(int ACharCount) const {
  return 2 * ACharCount + 2;
}

// For example, 5 bytes give 2 + 1 + 1 = 4.
int TIdUTF16LittleEndianEncoding::GetMaxCharCount(int AByteCount) const {
  return AByteCount / 2 + AByteCount % 2 + 1;
}

// The byte-order marks written before the text.
TIdBytes TIdUTF16LittleEndianEncoding::GetPreamble() const {
  return {0xFF, 0xFE};
}
TIdBytes TIdUTF16BigEndianEncoding::GetPreamble() const {
  return {0xFE, 0xFF};
}

int TIdUTF16LittleEndianEncoding::DoGetByteCount(const Char*, int ACharCount) const {
  return 2 * ACharCount;
}

// BigEndian() selects which of the two bytes carries the high half. In the little-endian form, 'A'
// (0x0041) becomes 41 00. The count is limited to whole pairs that fit in the room.
int TIdUTF16LittleEndianEncoding::DoGetBytes(const Char* AChars, int ACharCount,
                                             std::uint8_t* ABytes, int AByteCount) const {
  const int n = std::min(ACharCount, AByteCount / 2);
  const int LHi = BigEndian() ? 0 : 1;
  for (int i = 0; i < n; ++i) {
    ABytes[2 * i + LHi] = static_cast<std::uint8_t>(AChars[i] >> 8);
    ABytes[2 * i + 1 - LHi] = static_cast<std::uint8_t>(AChars[i] & 0xFF);
  }
  return 2 * n;
}

// An odd trailing byte is ignored.
int TIdUTF16LittleEndianEncoding::DoGetCharCount(const std::uint8_t*, int AByteCount) const {
  return AByteCount / 2;
}

int TIdUTF16LittleEndianEncoding::DoGetChars(const std::uint8_t* ABytes, int AByteCount,
                                             Char* AChars, int ACharCount) const {
  const int n = std::min(ACharCount, AByteCount / 2);
  const int LHi = BigEndian() ? 0 : 1;
  for (int i = 0; i < n; ++i)
    AChars[i] = static_cast<Char>((ABytes[2 * i + LHi] << 8) | ABytes[2 * i + 1 - LHi]);
  return n;
}

// ---- Code pages ----------------------------------------------------------------------------

TIdMBCSEncoding::TIdMBCSEncoding() : TIdMBCSEncoding(0, 0, 0) {}

// Code page 0 means the locale's code set; see OSDefaultCodePage.
TIdMBCSEncoding::TIdMBCSEncoding(std::uint32_t ACodePage) : TIdMBCSEncoding(ACodePage, 0, 0) {}

TIdMBCSEncoding::TIdMBCSEncoding(std::uint32_t ACodePage, std::uint32_t AMBToWCharFlags,
                                 std::uint32_t AWCharToMBFlags)
    : FCodePage(ACodePage), FMBToWCharFlags(AMBToWCharFlags), FWCharToMBFlags(AWCharToMBFlags) {
  if (FCodePage == 0) FCodePage = OSDefaultCodePage();
  // A code page is usable only if it is in the table and iconv can open a converter for it from
  // the wide code set.
  auto LUsable = [](std::uint32_t ACp) -> const CodePageInfo* {
    const CodePageInfo* LInfo = FindCodePage(ACp);
    if (LInfo == nullptr) return nullptr;
    IconvHandle LProbe(LInfo->CodeSet, Id_WideCodeSet);
    return LProbe.Valid() ? LInfo : nullptr;
  };
  const CodePageInfo* LInfo = LUsable(FCodePage);
  // Only ASCII falls back, first to 1252 and then to 437. Any other unusable page raises below
  // with its number.
  if (LInfo == nullptr && FCodePage == 20127) {
    FCodePage = 1252;
    LInfo = LUsable(FCodePage);
    if (LInfo == nullptr) {
      FCodePage = 437;
      LInfo = LUsable(FCodePage);
    }
  }
  if (LInfo == nullptr)
    EIdException::Toss(Format(RSInvalidCodePage, {static_cast<std::int64_t>(FCodePage)}));
  FCodeSet = LInfo->CodeSet;
  FMaxCharSize = LInfo->MaxCharSize;
  // The single-byte flag follows the table's size: a MaxCharSize of 1 means single-byte.
  FIsSingleByte = FMaxCharSize == 1;
  // The code page's own "?" (one byte in every single-byte and multi-byte code set used here).
  const Char LQuestion = u'?';
  // Converts one "?" with a callback that drops any rejected input. When nothing comes out, n is 0
  // and FReplacement is left unchanged.
  std::uint8_t LRepl[8];
  IconvHandle LCd(FCodeSet, Id_WideCodeSet);
  const std::size_t n =
      RunIconv(LCd.Get(), reinterpret_cast<const std::uint8_t*>(&LQuestion), sizeof LQuestion,
               LRepl, sizeof LRepl, [](const std::uint8_t*, std::size_t ALeft, bool) {
                 return std::pair{ALeft, TIdBytes()};
               });
  if (n > 0) FReplacement.assign(LRepl, LRepl + n);
}

// One extra character of slack. For example, 10 characters in UTF-8 (size 4) give 44.
int TIdMBCSEncoding::GetMaxByteCount(int ACharCount) const {
  return (ACharCount + 1) * FMaxCharSize;
}

int TIdMBCSEncoding::GetMaxCharCount(int AByteCount) const {
  return AByteCount;
}

TIdBytes TIdMBCSEncoding::GetPreamble() const {
  switch (FCodePage) {
    case 1200:
      return {0xFF, 0xFE};
    case 1201:
      return {0xFE, 0xFF};
    case 65001:
      return {0xEF, 0xBB, 0xBF};
    default:
      return {};
  }
}

// Counting runs the same path as encoding, with null output.
int TIdMBCSEncoding::DoGetByteCount(const Char* AChars, int ACharCount) const {
  return DoGetBytes(AChars, ACharCount, nullptr, 0);
}

int TIdMBCSEncoding::DoGetBytes(const Char* AChars, int ACharCount, std::uint8_t* ABytes,
                                int AByteCount) const {
  // For example, "é€" becomes E9 followed by the replacement byte. A high surrogate followed by a
  // low one is skipped as a single character.
  if (FCodePage == Id_Latin1CodePage) {
    // The same results as the converter: one "?" per character above U+00FF, a surrogate
    // pair being one character.
    int LWritten = 0;
    for (int i = 0; i < ACharCount; ++i) {
      const Char c = AChars[i];
      std::uint8_t LByte = static_cast<std::uint8_t>(c);
      if (c > 0xFF) {
        if (IsHighSurrogate(c) && i + 1 < ACharCount && IsLowSurrogate(AChars[i + 1])) ++i;
        LByte = FReplacement.front();
      }
      if (ABytes != nullptr) {
        if (LWritten >= AByteCount) break;
        ABytes[LWritten] = LByte;
      }
      ++LWritten;
    }
    return LWritten;
  }
  // A fresh converter for each call, because an iconv_t carries shift state.
  IconvHandle LCd(FCodeSet, Id_WideCodeSet);
  if (!LCd.Valid()) return 0;
  // A character without a mapping (or a lone surrogate) becomes one "?".
  auto LOnBad = [&](const std::uint8_t* AAt, std::size_t ALeft, bool) {
    std::size_t LSkip = std::min<std::size_t>(2, ALeft);
    Char LFirst;
    std::memcpy(&LFirst, AAt, sizeof LFirst);
    if (ALeft >= 4 && IsHighSurrogate(LFirst)) {
      Char LSecond;
      std::memcpy(&LSecond, AAt + 2, sizeof LSecond);
      if (IsLowSurrogate(LSecond)) LSkip = 4;
    }
    return std::pair{LSkip, FReplacement};
  };
  // iconv works in bytes, so the input length is characters times the size of Char.
  return static_cast<int>(RunIconv(LCd.Get(), reinterpret_cast<const std::uint8_t*>(AChars),
                                   static_cast<std::size_t>(ACharCount) * sizeof(Char), ABytes,
                                   static_cast<std::size_t>(AByteCount), LOnBad));
}

int TIdMBCSEncoding::DoGetCharCount(const std::uint8_t* ABytes, int AByteCount) const {
  return DoGetChars(ABytes, AByteCount, nullptr, 0);
}

int TIdMBCSEncoding::DoGetChars(const std::uint8_t* ABytes, int AByteCount, Char* AChars,
                                int ACharCount) const {
  // Latin-1 bytes are the first 256 code points, so decoding is a plain widening copy. Counting is
  // simply the byte count.
  if (FCodePage == Id_Latin1CodePage) {
    if (AChars == nullptr) return AByteCount;
    const int n = std::min(AByteCount, ACharCount);
    std::copy_n(ABytes, n, AChars);
    return n;
  }
  IconvHandle LCd(Id_WideCodeSet, FCodeSet);
  if (!LCd.Valid()) return 0;
  // U+FFFD in native byte order, matching Id_WideCodeSet.
  TIdBytes LReplacement(sizeof(Char));
  std::memcpy(LReplacement.data(), &Id_ReplacementChar, sizeof(Char));
  // An invalid byte becomes one U+FFFD; an incomplete sequence at the end becomes one as well.
  auto LOnBad = [&](const std::uint8_t*, std::size_t ALeft, bool AIncomplete) {
    return std::pair{AIncomplete ? ALeft : std::size_t{1}, LReplacement};
  };
  const std::size_t LBytes = RunIconv(LCd.Get(), ABytes, static_cast<std::size_t>(AByteCount),
                                      reinterpret_cast<std::uint8_t*>(AChars),
                                      static_cast<std::size_t>(ACharCount) * sizeof(Char), LOnBad);
  // RunIconv reports bytes; two make one UTF-16 unit.
  return static_cast<int>(LBytes / sizeof(Char));
}

// ---- UTF-7 and UTF-8 -----------------------------------------------------------------------

TIdUTF7Encoding::TIdUTF7Encoding() : TIdMBCSEncoding(65000) {}
// Passes the code page to the code-page constructor, so TIdUTF8Encoding runs the same probe for
// 65001.
TIdUTF7Encoding::TIdUTF7Encoding(std::uint32_t ACodePage) : TIdMBCSEncoding(ACodePage) {}

// For example, 4 characters give 14.
int TIdUTF7Encoding::GetMaxByteCount(int ACharCount) const {
  return 3 * ACharCount + 2;
}
int TIdUTF7Encoding::GetMaxCharCount(int AByteCount) const {
  return AByteCount;
}

// Counting runs the UTF-7 codec with null output.
int TIdUTF7Encoding::DoGetByteCount(const Char* AChars, int ACharCount) const {
  return Utf7Encode(AChars, ACharCount, nullptr, 0);
}

int TIdUTF7Encoding::DoGetBytes(const Char* AChars, int ACharCount, std::uint8_t* ABytes,
                                int AByteCount) const {
  return Utf7Encode(AChars, ACharCount, ABytes, AByteCount);
}

int TIdUTF7Encoding::DoGetCharCount(const std::uint8_t* ABytes, int AByteCount) const {
  return Utf7Decode(ABytes, AByteCount, nullptr, 0);
}

int TIdUTF7Encoding::DoGetChars(const std::uint8_t* ABytes, int AByteCount, Char* AChars,
                                int ACharCount) const {
  return Utf7Decode(ABytes, AByteCount, AChars, ACharCount);
}

// Its Do* methods replace the UTF-7 codec. The base constructor still probes iconv for "UTF-8" and
// raises if it cannot open a converter.
TIdUTF8Encoding::TIdUTF8Encoding() : TIdUTF7Encoding(65001) {}

// For example, 2 characters give 9.
int TIdUTF8Encoding::GetMaxByteCount(int ACharCount) const {
  return 3 * ACharCount + 3;
}
int TIdUTF8Encoding::GetMaxCharCount(int AByteCount) const {
  return AByteCount + 1;
}
TIdBytes TIdUTF8Encoding::GetPreamble() const {
  return {0xEF, 0xBB, 0xBF};
}

// CountOf turns the encodings' int counts into the size the UTF-8 helpers take; a negative count
// becomes 0.
int TIdUTF8Encoding::DoGetByteCount(const Char* AChars, int ACharCount) const {
  return static_cast<int>(Utf8Encode(AChars, CountOf(ACharCount), nullptr, 0));
}

int TIdUTF8Encoding::DoGetBytes(const Char* AChars, int ACharCount, std::uint8_t* ABytes,
                                int AByteCount) const {
  return static_cast<int>(Utf8Encode(AChars, CountOf(ACharCount), ABytes, CountOf(AByteCount)));
}

// Counting calls the UTF-8 decoder with null output and capacity 0.
int TIdUTF8Encoding::DoGetCharCount(const std::uint8_t* ABytes, int AByteCount) const {
  return Utf8Decode(ABytes, AByteCount, nullptr, 0);
}

int TIdUTF8Encoding::DoGetChars(const std::uint8_t* ABytes, int AByteCount, Char* AChars,
                                int ACharCount) const {
  return Utf8Decode(ABytes, AByteCount, AChars, ACharCount);
}

// ---- Shared instances ----------------------------------------------------------------------

namespace {

// A kind outside the listed cases, such as ekOSDefault, gets a code-page encoding for the locale's
// code set.
IIdTextEncoding* NewEncodingOfKind(TIdTextEncodingKind AKind) {
  switch (AKind) {
    case ek8Bit:
      return new TId8BitEncoding();
    case ekASCII:
      return new TIdASCIIEncoding();
    case ekUTF16BE:
      return new TIdUTF16BigEndianEncoding();
    case ekUTF16LE:
      return new TIdUTF16LittleEndianEncoding();
    case ekUTF7:
      return new TIdUTF7Encoding();
    case ekUTF8:
      return new TIdUTF8Encoding();
    default:
      return new TIdMBCSEncoding();
  }
}

// ekDefault resolves to the stored default; if that is also ekDefault, it resolves to ASCII. Any
// kind outside (ekDefault, ekUTF8] becomes ekOSDefault.
TIdTextEncodingKind ResolveKind(TIdTextEncodingKind AKind) {
  if (AKind == ekDefault) {
    AKind = DefaultTextEncodingKind.load(std::memory_order_relaxed);
    if (AKind == ekDefault) return ekASCII;
  }
  return (AKind > ekDefault && AKind <= ekUTF8) ? AKind : ekOSDefault;
}

// The slots are published with a compare-and-exchange and never cleared: code that runs during
// static destruction (a worker still finishing a reply) may still convert text.
const IIdTextEncodingPtr& SharedEncoding(TIdTextEncodingKind AKind) {
  // One slot per resolved kind, each pointing to a heap-allocated pointer that is never freed.
  static std::atomic<IIdTextEncodingPtr*> LSlots[ekUTF8 + 1];
  std::atomic<IIdTextEncodingPtr*>& LSlot = LSlots[ResolveKind(AKind)];
  // The acquire load pairs with the exchange below, so a non-null slot always points to a fully
  // built encoding.
  IIdTextEncodingPtr* LCurrent = LSlot.load(std::memory_order_acquire);
  if (LCurrent != nullptr) return *LCurrent;
  // Two threads may both build an encoding. The one that loses the exchange deletes its copy and
  // returns the winner's, which the failed exchange loaded into LCurrent.
  auto* LCreated = new IIdTextEncodingPtr(NewEncodingOfKind(ResolveKind(AKind)));
  if (LSlot.compare_exchange_strong(LCurrent, LCreated, std::memory_order_acq_rel))
    return *LCreated;
  delete LCreated;
  return *LCurrent;
}

}  // namespace

// Returns a copy of the shared pointer, so the slot's instance is reused.
IIdTextEncodingPtr TextEncodingOfKind(TIdTextEncodingKind AKind) {
  return SharedEncoding(AKind);
}

// Code pages with a dedicated class reuse the shared instances. Any other page builds a new
// code-page encoding on every call, which raises for a page that is not usable.
IIdTextEncodingPtr TextEncodingOfCodePage(std::uint32_t ACodePage) {
  switch (ACodePage) {
    case 1200:
      return SharedEncoding(ekUTF16LE);
    case 1201:
      return SharedEncoding(ekUTF16BE);
    case 20127:
      return SharedEncoding(ekASCII);
    case 65000:
      return SharedEncoding(ekUTF7);
    case 65001:
      return SharedEncoding(ekUTF8);
    default:
      return std::make_shared<TIdMBCSEncoding>(ACodePage);
  }
}

// Replaces only an empty pointer; an existing encoding is kept.
void EnsureTextEncoding(IIdTextEncodingPtr& AEncoding, TIdTextEncodingKind AKind) {
  if (!AEncoding) AEncoding = SharedEncoding(AKind);
}

// Returns a reference, so an empty pointer yields the shared default without adding a reference.
const IIdTextEncoding& EncodingOrDefault(const IIdTextEncodingPtr& AEncoding) {
  return AEncoding ? *AEncoding : *SharedEncoding(ekDefault);
}

// Computed once, under the language's thread-safe static initialisation.
std::uint32_t OSDefaultCodePage() {
  static const std::uint32_t LCodePage = [] {
    // The empty name takes LC_CTYPE from the environment. If the locale cannot be created, the
    // result is ASCII (20127).
    locale_t LLoc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (LLoc == static_cast<locale_t>(0)) return std::uint32_t{20127};
    // The code-set name belongs to the locale, so it is read here before freelocale releases it.
    const std::uint32_t LCp = CodePageOfCodeSet(nl_langinfo_l(CODESET, LLoc));
    freelocale(LLoc);
    return LCp;
  }();
  return LCodePage;
}

}  // namespace lanvex
