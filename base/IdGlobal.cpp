/*
 * Shared helpers for the network code: text and byte conversion through an encoding, searches and
 * splits on text, integer and address parsing, stream reads and writes, ticks, sleeps and thread
 * identity. Several helpers pass a requested count through ClippedLength, which trims it to what
 * the text, byte array or stream still holds, so they return nothing rather than read past the
 * end. Text positions are 1-based, byte positions 0-based. IPv6 text is first expanded by
 * ExpandIPv6Text to eight hexadecimal groups, which ParseIPv6 then splits into the address.
 */
#include "base/IdGlobal.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <string>

#include "platform/Classes.h"
#include "platform/DateTime.h"
#include "platform/Exception.h"
#include "platform/Streams.h"

namespace lanvex {

namespace {

constexpr char16_t RSInvalidCharPos[] = u"Invalid ACharPos";
constexpr char16_t RSInvalidIPv6Address[] = u"%s is not a valid IPv6 address";

constexpr std::size_t Id_NotFound = StringView::npos;
// Linux holds a thread name of at most 15 bytes plus its terminator; pthread_setname_np refuses
// longer names.
constexpr std::size_t Id_MaxThreadNameLength = 15;

// Position (0-based) of ADelim in AText; ASCII letters fold when not AMatchCase.
std::size_t FindDelim(StringView AText, StringView ADelim, bool AMatchCase) {
  // An empty delimiter never matches, and one longer than the text cannot.
  if (ADelim.empty() || ADelim.size() > AText.size()) return Id_NotFound;
  if (AMatchCase) return AText.find(ADelim);
  // LLast is the last start where ADelim still fits; the size check above keeps this subtraction
  // from wrapping.
  const std::size_t LLast = AText.size() - ADelim.size();
  for (std::size_t i = 0; i <= LLast; ++i) {
    std::size_t k = 0;
    while (k < ADelim.size() && UpCaseChar(AText[i + k]) == UpCaseChar(ADelim[k])) ++k;
    // All of ADelim matched from i: "Host:" in "HOST: x" without case gives 0.
    if (k == ADelim.size()) return i;
  }
  return Id_NotFound;
}

// Gives the digit's base-16 value or -1, so callers can also refuse digits above their own base.
int HexDigitValue(Char c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Digits of ABase only, at least one; false past AMax.
bool ParseUnsigned(StringView AText, unsigned ABase, std::uint64_t AMax, std::uint64_t& VValue) {
  // At least one digit is required; an empty run is never read as zero.
  if (AText.empty()) return false;
  std::uint64_t v = 0;
  for (const Char c : AText) {
    const int d = HexDigitValue(c);
    // A digit of a higher base fails, as '8' in an octal part or 'g' anywhere.
    if (d < 0 || static_cast<unsigned>(d) >= ABase) return false;
    v = v * ABase + static_cast<unsigned>(d);
    // AMax is at most 0xFFFFFFFF in every call here, so v * ABase + d cannot overflow 64 bits
    // before this check stops it.
    if (v > AMax) return false;
  }
  VValue = v;
  return true;
}

// One part of an IPv4 text: decimal, octal after a leading "0", hexadecimal after "0x".
bool ParseIPv4Part(StringView APart, std::uint64_t& VValue) {
  constexpr std::uint64_t LMax = 0xFFFFFFFF;
  // "0x1F" is hexadecimal 31; exactly "0x" has size 2, falls to the octal branch and fails on 'x'.
  if (APart.size() > 2 && APart[0] == u'0' && (APart[1] == u'x' || APart[1] == u'X'))
    return ParseUnsigned(APart.substr(2), 16, LMax, VValue);
  // A leading zero means octal: "010" is 8, while a lone "0" has size 1 and stays decimal zero.
  if (APart.size() > 1 && APart[0] == u'0') return ParseUnsigned(APart.substr(1), 8, LMax, VValue);
  return ParseUnsigned(APart, 10, LMax, VValue);
}

}  // namespace

// ---- Length clipping -----------------------------------------------------------------------

namespace {
// What is left from a position on, as an int length: none past the end, and at most INT_MAX
// for content beyond 2 GiB, which an int count cannot name.
int AvailableLength(std::size_t ASize, std::int64_t AFrom) {
  // Signed difference: a start beyond ASize goes negative and clamps to 0 instead of wrapping to a
  // huge count.
  const std::int64_t LLeft = static_cast<std::int64_t>(ASize) - AFrom;
  return static_cast<int>(std::clamp<std::int64_t>(LLeft, 0, std::numeric_limits<int>::max()));
}
}  // namespace

// An index before the start gives nothing: reading there would leave the array.
int ClippedLength(StringView AText, int ALength, int AIndex) {
  // Text indexes are 1-based, so AIndex 1 starts at offset 0.
  if (AIndex < 1) return 0;
  const int LAvailable = AvailableLength(AText.size(), AIndex - 1);
  // A negative or too large ALength means to the end: 10 chars from AIndex 4 leave 7, so ALength
  // -1 gives 7 and ALength 3 gives 3.
  return (ALength >= 0 && ALength < LAvailable) ? ALength : LAvailable;
}

int ClippedLength(const TIdBytes& ABytes, int ALength, int AIndex) {
  // Byte indexes are 0-based, unlike the text overload above.
  if (AIndex < 0) return 0;
  const int LAvailable = AvailableLength(ABytes.size(), AIndex);
  return (ALength >= 0 && ALength < LAvailable) ? ALength : LAvailable;
}

// ---- Text and bytes ------------------------------------------------------------------------

TIdBytes TextToBytes(StringView AText, const IIdTextEncodingPtr& AByteEncoding) {
  return EncodingOrDefault(AByteEncoding).GetBytes(AText);
}

TIdBytes TextToBytes(StringView AText, int ALength, int AIndex,
                     const IIdTextEncodingPtr& AByteEncoding) {
  const int LCount = ClippedLength(AText, ALength, AIndex);
  // An index before the start, past the end or a zero length gives an empty array without calling
  // the encoding.
  if (LCount <= 0) return {};
  // AIndex - 1 turns the 1-based index into an offset; LCount keeps the conversion inside AText.
  return EncodingOrDefault(AByteEncoding).GetBytes(AText.data() + AIndex - 1, LCount);
}

TIdBytes TextToBytes(Char AChar, const IIdTextEncodingPtr& AByteEncoding) {
  return EncodingOrDefault(AByteEncoding).GetBytes(&AChar, 1);
}

String BytesToText(const TIdBytes& ABytes, const IIdTextEncodingPtr& AByteEncoding) {
  return EncodingOrDefault(AByteEncoding).GetString(ABytes);
}

String BytesToText(const TIdBytes& ABytes, int AStartIndex, int ALength,
                   const IIdTextEncodingPtr& AByteEncoding) {
  const int LCount = ClippedLength(ABytes, ALength, AStartIndex);
  if (LCount <= 0) return String();
  // AStartIndex is 0-based here, as the byte overload of ClippedLength expects.
  return EncodingOrDefault(AByteEncoding).GetString(ABytes.data() + AStartIndex, LCount);
}

TIdBytes CopyBytesRange(const TIdBytes& ABytes, int ASize, int AIndex) {
  const int LCount = ClippedLength(ABytes, ASize, AIndex);
  if (LCount <= 0) return {};
  return TIdBytes(ABytes.begin() + AIndex, ABytes.begin() + AIndex + LCount);
}

void CopyIntoBytes(const TIdBytes& ASource, int ASourceIndex, TIdBytes& VDest, int ADestIndex,
                   int ALength) {
  // No clipping here: the caller must give indexes and a length that fit both arrays; memmove
  // allows the ranges to overlap, even within one array.
  if (ALength > 0)
    std::memmove(VDest.data() + ADestIndex, ASource.data() + ASourceIndex,
                 static_cast<std::size_t>(ALength));
}

void AddBytes(TIdBytes& VBytes, const TIdBytes& AExtra, int AIndex, int ALength) {
  const int LCount = ClippedLength(AExtra, ALength, AIndex);
  if (LCount <= 0) return;
  if (&VBytes == &AExtra) {
    // Appending a vector to itself from its own iterators is undefined: copy the range first.
    const TIdBytes LCopy(AExtra.begin() + AIndex, AExtra.begin() + AIndex + LCount);
    VBytes.insert(VBytes.end(), LCopy.begin(), LCopy.end());
    return;
  }
  VBytes.insert(VBytes.end(), AExtra.begin() + AIndex, AExtra.begin() + AIndex + LCount);
}

void AddByte(TIdBytes& VBytes, std::uint8_t AByte) {
  VBytes.push_back(AByte);
}

String BytesToIPv4Text(const TIdBytes& ABytes, int AIndex) {
  String LResult;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) LResult += u'.';
    LResult += IntToStr(ABytes[static_cast<std::size_t>(AIndex) + static_cast<std::size_t>(i)]);
  }
  return LResult;
}

void BytesToIPv6Groups(const TIdBytes& ABytes, TIdIPv6Address& VAddress, int AIndex) {
  // Copies 16 raw bytes, so each group takes its two bytes in host order with no byte-order
  // conversion.
  std::memcpy(VAddress.data(), ABytes.data() + AIndex, sizeof(TIdIPv6Address));
}

// ---- Search and comparison -----------------------------------------------------------------

int FindText(StringView APattern, StringView AText) {
  return static_cast<int>(Pos(APattern, AText));
}

int FindTextFrom(StringView APattern, StringView AText, int AStartPos) {
  // A start before 1 is read as 1; a pattern that cannot fit after the start gives 0 before
  // searching, as 3 chars in a 10-char text from position 9, where 2 remain.
  if (AStartPos < 1) AStartPos = 1;
  if (APattern.empty() || AText.empty()) return 0;
  if (static_cast<std::int64_t>(AText.size()) - AStartPos + 1 <
      static_cast<std::int64_t>(APattern.size()))
    return 0;
  return static_cast<int>(Pos(APattern, AText, static_cast<std::size_t>(AStartPos)));
}

bool TextEqualsNoCase(StringView A, StringView B) {
  return AnsiSameText(A, B);
}

bool TextHasPrefix(StringView AText, StringView APrefix) {
  // Compares only the first APrefix.size() chars, without case.
  return AText.size() >= APrefix.size() && AnsiSameText(AText.substr(0, APrefix.size()), APrefix);
}

bool TextHasSuffix(StringView AText, StringView ASuffix) {
  return AText.size() >= ASuffix.size() &&
         AnsiSameText(AText.substr(AText.size() - ASuffix.size()), ASuffix);
}

namespace {
template <class Range>
int IndexInRange(StringView AText, const Range& AArray, bool AMatchCase) {
  int LIndex = 0;
  for (const auto& LItem : AArray) {
    // AMatchCase picks exact comparison, otherwise TextEqualsNoCase; the first match wins, so a
    // duplicate reports the lower index.
    if (AMatchCase ? StringView(LItem) == AText : TextEqualsNoCase(LItem, AText)) return LIndex;
    ++LIndex;
  }
  // -1 when nothing matches, including an empty array.
  return -1;
}
}  // namespace

int IndexInTextArray(StringView AText, std::initializer_list<StringView> AArray, bool AMatchCase) {
  return IndexInRange(AText, AArray, AMatchCase);
}

int IndexInTextArray(StringView AText, std::span<const String> AArray, bool AMatchCase) {
  return IndexInRange(AText, AArray, AMatchCase);
}

bool CharAtIsOneOf(StringView AText, int ACharPos, StringView ASet) {
  // A position before 1 raises; one past the end answers false.
  if (ACharPos < 1) EIdException::Toss(RSInvalidCharPos);
  if (static_cast<std::size_t>(ACharPos) > AText.size()) return false;
  return ASet.find(AText[static_cast<std::size_t>(ACharPos) - 1]) != Id_NotFound;
}

bool CharAtIs(StringView AText, int ACharPos, Char AChar) {
  return CharAtIsOneOf(AText, ACharPos, StringView(&AChar, 1));
}

// Compares the name part of each line; the first match wins and -1 means none.
int IndexOfNameCased(const TStrings& AList, StringView AName, bool AMatchCase) {
  for (int i = 0; i < AList.Count(); ++i) {
    const String LName = AList.Names(i);
    if (AMatchCase ? LName == AName : TextEqualsNoCase(LName, AName)) return i;
  }
  return -1;
}

String ValueAt(const TStrings& AList, int AIndex) {
  return AList.ValueFromIndex(AIndex);
}

String SplitOff(String& AText, StringView ADelim, bool ARemove, bool AMatchCase) {
  const std::size_t p = FindDelim(AText, ADelim, AMatchCase);
  // No delimiter: the whole text is the result, and with ARemove AText is left empty.
  if (p == Id_NotFound) {
    String LResult;
    if (ARemove) {
      LResult.swap(AText);
    } else {
      LResult = AText;
    }
    return LResult;
  }
  String LResult = AText.substr(0, p);
  if (ARemove) AText.erase(0, p + ADelim.size());
  return LResult;
}

// ---- Conversions ---------------------------------------------------------------------------

std::int32_t TextToInt(StringView AText) {
  return StrToInt(Trim(AText));
}

std::int32_t TextToInt(StringView AText, std::int32_t ADefault) {
  return StrToIntDef(Trim(AText), ADefault);
}

std::int64_t TextToInt64(StringView AText) {
  return StrToInt64(Trim(AText));
}

std::int64_t TextToInt64(StringView AText, std::int64_t ADefault) {
  return StrToInt64Def(Trim(AText), ADefault);
}

bool IsDecimalNumber(StringView AText) {
  std::int64_t LValue;
  // Only whether the parse succeeds counts; the parsed value is dropped.
  return TryStrToInt64(Trim(AText), LValue);
}

bool IsDigit(Char AChar) {
  return AChar >= u'0' && AChar <= u'9';
}

bool IsDigitsOnly(StringView AText, int ALength, int AIndex) {
  const int LCount = ClippedLength(AText, ALength, AIndex);
  // An empty range, or one that starts outside the text, is not digits-only.
  if (LCount <= 0) return false;
  const StringView LRange =
      AText.substr(static_cast<std::size_t>(AIndex) - 1, static_cast<std::size_t>(LCount));
  return std::all_of(LRange.begin(), LRange.end(), IsDigit);
}

std::int64_t OctalTextToInt64(StringView AText) {
  std::uint64_t LResult = 0;
  for (const Char c : AText)
    LResult = LResult * 8 + static_cast<std::uint64_t>(TextToInt(StringView(&c, 1), 0));
  return static_cast<std::int64_t>(LResult);
}

namespace {
String Replace(StringView AText, StringView AOld, StringView ANew, bool AEvery) {
  // An empty AOld would match everywhere, so the text comes back unchanged.
  if (AOld.empty()) return String(AText);
  String LResult;
  std::size_t LFrom = 0;
  for (;;) {
    const std::size_t p = AText.find(AOld, LFrom);
    if (p == Id_NotFound) break;
    LResult.append(AText.substr(LFrom, p - LFrom));
    LResult.append(ANew);
    // The search resumes after the replaced text, so a replacement is never scanned again: "aa" to
    // "a" on "aaaa" gives "aa".
    LFrom = p + AOld.size();
    // ReplaceFirst stops after one replacement; the rest of the text is appended as is.
    if (!AEvery) break;
  }
  LResult.append(AText.substr(LFrom));
  return LResult;
}
}  // namespace

String ReplaceEvery(StringView AText, StringView AOld, StringView ANew) {
  return Replace(AText, AOld, ANew, true);
}

String ReplaceFirst(StringView AText, StringView AOld, StringView ANew) {
  return Replace(AText, AOld, ANew, false);
}

String LowerText(StringView AText) {
  return AnsiLowerCase(AText);
}

void DeleteChars(String& AText, int AIndex, int ACount) {
  Delete(AText, AIndex, ACount);
}

String FormatInvariant(StringView AFormat, std::initializer_list<FormatArgHelper> AArgs) {
  return Format(AFormat, AArgs);
}

// ---- Streams -------------------------------------------------------------------------------

std::int32_t TIdStreamAccess::ReadBytes(TStream& AStream, TIdBytes& VBytes, std::int32_t ACount,
                                        std::int32_t AOffset) {
  std::int64_t LCount = ACount;
  // A negative count reads everything left after the position, never less than 0.
  if (LCount < 0) LCount = std::max<std::int64_t>(AStream.Size() - AStream.Position(), 0);
  // Capped to the int32 range so the count fits the return type.
  LCount = std::min<std::int64_t>(LCount, std::numeric_limits<std::int32_t>::max());
  if (LCount == 0) return 0;
  const std::size_t LNeeded = static_cast<std::size_t>(AOffset) + static_cast<std::size_t>(LCount);
  // VBytes grows to hold AOffset + LCount bytes and never shrinks; bytes outside that range are
  // kept.
  if (VBytes.size() < LNeeded) VBytes.resize(LNeeded);
  // Returns what the stream actually read, which may be less than LCount.
  return static_cast<std::int32_t>(AStream.Read(VBytes.data() + AOffset, LCount));
}

std::int32_t TIdStreamAccess::Write(TStream& AStream, const TIdBytes& ABytes, std::int32_t ACount,
                                    std::int32_t AOffset) {
  const std::int32_t LCount = ClippedLength(ABytes, ACount, AOffset);
  if (LCount <= 0) return 0;
  return static_cast<std::int32_t>(AStream.Write(ABytes.data() + AOffset, LCount));
}

std::int64_t TIdStreamAccess::Seek(TStream& AStream, std::int64_t AOffset, TSeekOrigin AOrigin) {
  return AStream.Seek(AOffset, AOrigin);
}

std::int64_t ClippedLength(TStream& AStream, std::int64_t ALength) {
  // Counts from the current position; as with the other overloads, a negative or too large length
  // means all that is left.
  const std::int64_t LAvailable = std::max<std::int64_t>(0, AStream.Size() - AStream.Position());
  return (ALength >= 0 && ALength < LAvailable) ? ALength : LAvailable;
}

String ReadTextFromStream(TStream& AStream, int ASize, const IIdTextEncodingPtr& AByteEncoding) {
  TIdBytes LBytes;
  // A negative ASize reads the rest; LCount then limits decoding to the bytes actually read, not
  // the whole resized buffer.
  const int LCount = TIdStreamAccess::ReadBytes(AStream, LBytes, ASize, 0);
  return BytesToText(LBytes, 0, LCount, AByteEncoding);
}

void WriteTextToStream(TStream& AStream, StringView AText,
                       const IIdTextEncodingPtr& AByteEncoding) {
  // -1 and 1 select the whole text from its first char.
  WriteTextToStream(AStream, AText, -1, 1, AByteEncoding);
}

void WriteTextToStream(TStream& AStream, StringView AText, int ALength, int AIndex,
                       const IIdTextEncodingPtr& AByteEncoding) {
  const TIdBytes LBytes = TextToBytes(AText, ALength, AIndex, AByteEncoding);
  // An empty conversion writes nothing to the stream.
  if (!LBytes.empty()) TIdStreamAccess::Write(AStream, LBytes);
}

int ReadBytesFromStream(TStream& AStream, TIdBytes& VBytes, int ACount, int AIndex) {
  return TIdStreamAccess::ReadBytes(AStream, VBytes, ACount, AIndex);
}

int WriteBytesToStream(TStream& AStream, const TIdBytes& ABytes, int ASize, int AIndex) {
  return TIdStreamAccess::Write(AStream, ABytes, ASize, AIndex);
}

TDateTime FileTimestamp(StringView AFileName) {
  struct stat LSt;
  // A failed stat gives 0 rather than raising.
  if (stat(StringToUtf8(AFileName).c_str(), &LSt) != 0) return 0;
  constexpr double LMsPerDay = 86400000.0;
  // 123456789 ns adds 123 ms, as a fraction of a day.
  const long LWholeMs = LSt.st_mtim.tv_nsec / 1000000;  // a date-time keeps milliseconds
  const TDateTime LUtc =
      UnixToDateTime(LSt.st_mtim.tv_sec) + static_cast<double>(LWholeMs) / LMsPerDay;
  return UTCTimeToLocal(LUtc);
}

// ---- Time and threads ----------------------------------------------------------------------

std::uint64_t TickCount64() {
  return PlatformTickCount64();
}

// Unsigned subtraction is the wrap-around difference.
std::uint32_t TicksBetween(std::uint64_t AStartTicks, std::uint64_t ANowTicks) {
  // The difference is then cut to its low 32 bits, so a span of about 49.7 days reads as 0 again.
  return static_cast<std::uint32_t>(ANowTicks - AStartTicks);
}

std::uint32_t TicksSince(std::uint64_t AStartTicks) {
  return TicksBetween(AStartTicks, TickCount64());
}

void SleepMs(std::uint32_t AMilliseconds) {
  PlatformSleep(AMilliseconds);
}

std::thread::id MainThreadId() {
  // The function-local static captures the id on the first call only; the initialiser below makes
  // that first call happen at start-up.
  static const std::thread::id LId = std::this_thread::get_id();
  return LId;
}

namespace {
// Static initialisation runs on the thread that starts the program.
[[maybe_unused]] const std::thread::id Id_GMainThreadRecorded = MainThreadId();
}  // namespace

bool IsMainThread() {
  return std::this_thread::get_id() == MainThreadId();
}

bool IsThreadCurrent(std::thread::id AThreadId) {
  return std::this_thread::get_id() == AThreadId;
}

void NameThreadForDebugger(StringView AName, pthread_t AThreadId) {
  std::string LName = StringToUtf8(AName);
  // Cut to the 15-byte limit before naming, so the call is not refused for length.
  if (LName.size() > Id_MaxThreadNameLength) LName.resize(Id_MaxThreadNameLength);
  pthread_setname_np(AThreadId, LName.c_str());
}

// ---- Addresses -----------------------------------------------------------------------------

// A part above what its bytes hold, or a fifth part, makes the text not an address (the value
// would otherwise be silently cut to a different address).
std::uint32_t ParseIPv4(StringView AText, bool& VErr) {
  // VErr starts true so every early return below reports a failure; only the end-of-text branch
  // clears it.
  VErr = true;
  std::uint64_t LResult = 0;
  int LRemaining = 4;
  String LRest(AText);
  for (;;) {
    const String LPart = SplitOff(LRest, u".", true, true);
    // SplitOff gives an empty part both at the end of the text and for an empty part in the
    // middle.
    if (LPart.empty()) {
      // The end of the text; an empty part in the middle ("1..2") is not an address.
      VErr = !LRest.empty();
      return static_cast<std::uint32_t>(LResult);
    }
    std::uint64_t LValue;
    // A fifth part or a part that does not parse stops with VErr still true.
    if (LRemaining == 0 || !ParseIPv4Part(LPart, LValue))
      return static_cast<std::uint32_t>(LResult);
    // The last part fills all the bytes still free, earlier parts one byte each: in "10.1" the 1
    // takes 24 bits, giving 10.0.0.1.
    const int LBits = (LRest.empty() && LRemaining > 1) ? 8 * LRemaining : 8;
    // A part too wide for its bits fails: in "256.1" the 256 does not fit 8 bits.
    if (LValue >> LBits != 0) return static_cast<std::uint32_t>(LResult);
    LResult = ((LResult << LBits) | LValue) & 0xFFFFFFFFu;
    LRemaining -= LBits / 8;
  }
}

// Rewrites IPv6 text as eight colon-separated hexadecimal groups without leading zeros, or gives
// an empty string for text that is not an address; a dotted IPv4 tail becomes two groups. "::1"
// comes out as "0:0:0:0:0:0:0:1".
String ExpandIPv6Text(StringView AText) {
  if (AText.empty()) return String();
  String LText(AText);
  // A leading or trailing "::" gets a 0 so every group sits between colons: "::1" becomes "0::1".
  if (LText.front() == u':') LText.insert(LText.begin(), u'0');
  if (LText.back() == u':') LText.push_back(u'0');

  // An IPv4 tail has exactly three dots; eight groups have at most seven colons.
  constexpr std::size_t LMaxDots = 3, LMaxColons = 7;
  std::size_t LDots[LMaxDots], LColons[LMaxColons];
  std::size_t LDotCount = 0, LColonCount = 0;
  for (std::size_t i = 0; i < LText.size(); ++i) {
    const Char c = LText[i];
    if (c == u'.') {
      if (LDotCount == LMaxDots) return String();
      LDots[LDotCount++] = i;
    } else if (c == u':') {
      if (LColonCount == LMaxColons) return String();
      LColons[LColonCount++] = i;
    } else if (!IsDigit(c) && !(LDotCount == 0 && HexDigitValue(c) >= 0)) {
      return String();
    }
  }
  if (LDotCount == LMaxDots) {
    // A dotted tail needs two to six colons, all before its first dot.
    if (LColonCount < 2 || LColonCount > 6 || LColons[LColonCount - 1] > LDots[0]) return String();
  } else if (LDotCount != 0 || LColonCount < 2) {
    return String();
  }

  String LOut;
  int LGroups = 0;
  // Appends one group of at most 0xFFFF with its colon and counts it; an empty or too large group
  // answers false.
  auto LHexGroup = [&](std::size_t AFrom, std::size_t ATo) {
    std::uint64_t v;
    if (!ParseUnsigned(StringView(LText).substr(AFrom, ATo - AFrom), 16, 0xFFFF, v)) return false;
    LOut += IntToHex(v, 1);
    LOut += u':';
    ++LGroups;
    return true;
  };
  if (!LHexGroup(0, LColons[0])) return String();
  bool LCompressed = false;
  for (std::size_t k = 1; k < LColonCount; ++k) {
    // Adjacent colons mark "::"; a second pair is refused, as the zeros could not be placed.
    if (LColons[k] == LColons[k - 1] + 1) {
      if (LCompressed) return String();
      LCompressed = true;
      // With n colons there are n + 1 fields, one of them the empty one, so 8 - n zero groups fill
      // it, one fewer when the IPv4 tail adds its second group: "0::1" has n = 2 and gets 6.
      const std::size_t LZeros = 8 - LColonCount - (LDotCount > 0 ? 1 : 0);
      for (std::size_t z = 0; z < LZeros; ++z, ++LGroups) LOut += u"0:";
    } else if (!LHexGroup(LColons[k - 1] + 1, LColons[k])) {
      return String();
    }
  }
  const std::size_t LTail = LColons[LColonCount - 1] + 1;
  if (LDotCount == 0) {
    if (!LHexGroup(LTail, LText.size())) return String();
  } else {
    std::uint64_t LParts[4];
    // Field bounds around the four dotted parts, starting at the last colon.
    const std::size_t LBounds[5] = {LTail - 1, LDots[0], LDots[1], LDots[2], LText.size()};
    for (int p = 0; p < 4; ++p) {
      const StringView LPart =
          StringView(LText).substr(LBounds[p] + 1, LBounds[p + 1] - LBounds[p] - 1);
      // Each dotted part is decimal 0 to 255.
      if (!ParseUnsigned(LPart, 10, 255, LParts[p])) return String();
    }
    LOut += IntToHex(LParts[0], 2) + IntToHex(LParts[1], 2) + u':';
    LOut += IntToHex(LParts[2], 2) + IntToHex(LParts[3], 2) + u':';
    LGroups += 2;
  }
  // Fewer than eight LGroups without "::" is not an address.
  if (LGroups != 8) return String();
  // Drops the colon after the last group.
  LOut.pop_back();
  return LOut;
}

void ParseIPv6(StringView AText, TIdIPv6Address& VAddress, bool& VErr) {
  String LCanonical = ExpandIPv6Text(AText);
  // An empty expansion means the text was refused.
  VErr = LCanonical.empty();
  if (VErr) return;
  for (auto& LGroup : VAddress) {
    std::uint64_t v = 0;
    // Each pass takes the next of the eight groups ExpandIPv6Text produced, all already checked to
    // fit 0xFFFF.
    ParseUnsigned(SplitOff(LCanonical, u":"), 16, 0xFFFF, v);
    LGroup = static_cast<std::uint16_t>(v);
  }
}

void ParseIPv6OrRaise(StringView AText, TIdIPv6Address& VAddress) {
  bool LErr;
  ParseIPv6(AText, VAddress, LErr);
  if (LErr) throw EIdInvalidIPv6Address(Format(RSInvalidIPv6Address, {String(AText)}));
}

String IPv6ToText(const TIdIPv6Address& AAddress) {
  String LResult;
  // Eight four-digit groups and seven colons make 39 chars.
  LResult.reserve(39);
  for (std::size_t i = 0; i < AAddress.size(); ++i) {
    if (i > 0) LResult += u':';
    // Every group prints four digits, with no "::" shortening: 1 becomes 0001.
    LResult += IntToHex(AAddress[i], 4);
  }
  return LResult;
}

}  // namespace lanvex
