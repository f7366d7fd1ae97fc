/*
 * Gathers the shared text, byte, stream, time, thread and address helpers. Text positions are
 * 1-based and byte positions 0-based, and the ClippedLength overloads cut both kinds of range to
 * what exists before any copy or conversion. Text-to-byte conversion goes through the given
 * encoding or EncodingOrDefault. The address helpers parse dotted IPv4 text, including its
 * shortened forms, and expand IPv6 text with "::" or a trailing dotted quad into eight hexadecimal
 * groups, which ParseIPv6 then reads into numbers.
 */
#include "io/IdGlobal.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <string>

#include "io/IdIOHandler.h"
#include "platform/Classes.h"
#include "platform/DateTime.h"
#include "platform/Exception.h"
#include "platform/Streams.h"

namespace lanvex {

namespace {

constexpr char16_t RSInvalidCharPos[] = u"Invalid ACharPos";
constexpr char16_t RSInvalidIPv6Address[] = u"%s is not a valid IPv6 address";

constexpr std::size_t NotFound = StringView::npos;
constexpr std::size_t MaxThreadNameLength = 15;

// Position (0-based) of ADelim in AText; ASCII letters fold when not AMatchCase.
std::size_t FindDelim(StringView AText, StringView ADelim, bool AMatchCase) {
  // An empty delimiter, or one longer than the text, never matches.
  if (ADelim.empty() || ADelim.size() > AText.size()) return NotFound;
  if (AMatchCase) return AText.find(ADelim);
  // last is the final start position at which the delimiter still fits; each candidate is compared
  // character by character.
  const std::size_t last = AText.size() - ADelim.size();
  for (std::size_t i = 0; i <= last; ++i) {
    std::size_t k = 0;
    while (k < ADelim.size() && UpCaseChar(AText[i + k]) == UpCaseChar(ADelim[k])) ++k;
    if (k == ADelim.size()) return i;
  }
  return NotFound;
}

// Returns the value of a hexadecimal digit or -1; callers reject any digit at or above their base.
int HexDigitValue(Char c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Digits of ABase only, at least one; false past AMax.
bool ParseUnsigned(StringView AText, unsigned ABase, std::uint64_t AMax, std::uint64_t& VValue) {
  if (AText.empty()) return false;
  std::uint64_t v = 0;
  for (const Char c : AText) {
    const int d = HexDigitValue(c);
    // A digit outside the base, such as '8' in octal, fails the whole text.
    if (d < 0 || static_cast<unsigned>(d) >= ABase) return false;
    v = v * ABase + static_cast<unsigned>(d);
    // Checking after every digit keeps v small, because the AMax values used here are at most
    // 0xFFFFFFFF.
    if (v > AMax) return false;
  }
  VValue = v;
  return true;
}

// One part of an IPv4 text: decimal, octal after a leading "0", hexadecimal after "0x".
bool ParseIPv4Part(StringView APart, std::uint64_t& VValue) {
  constexpr std::uint64_t max = 0xFFFFFFFF;
  // "0x1F" gives 31 and "017" gives 15. A lone "0" is decimal, because the octal branch needs two
  // characters; "0x" alone falls to octal and fails on the 'x'.
  if (APart.size() > 2 && APart[0] == u'0' && (APart[1] == u'x' || APart[1] == u'X'))
    return ParseUnsigned(APart.substr(2), 16, max, VValue);
  if (APart.size() > 1 && APart[0] == u'0') return ParseUnsigned(APart.substr(1), 8, max, VValue);
  return ParseUnsigned(APart, 10, max, VValue);
}

}  // namespace

// ---- Length clipping -----------------------------------------------------------------------

namespace {
// What is left from a position on, as an int length: none past the end, and at most INT_MAX
// for content beyond 2 GiB, which an int count cannot name.
int AvailableLength(std::size_t ASize, std::int64_t AFrom) {
  const std::int64_t LLeft = static_cast<std::int64_t>(ASize) - AFrom;
  // A start past the end gives 0 rather than a negative length: size 10 from 12 gives 0.
  return static_cast<int>(std::clamp<std::int64_t>(LLeft, 0, std::numeric_limits<int>::max()));
}
}  // namespace

// An index before the start gives nothing: reading there would leave the array.
int ClippedLength(StringView AText, int ALength, int AIndex) {
  // For a 10-character text, index 3 with ALength -1 gives 8, and index 3 with ALength 5 gives 5.
  if (AIndex < 1) return 0;
  const int available = AvailableLength(AText.size(), AIndex - 1);
  return (ALength >= 0 && ALength < available) ? ALength : available;
}

int ClippedLength(const TIdBytes& ABytes, int ALength, int AIndex) {
  // The index is 0-based, so a 10-byte array from index 3 has 7 bytes available.
  if (AIndex < 0) return 0;
  const int available = AvailableLength(ABytes.size(), AIndex);
  return (ALength >= 0 && ALength < available) ? ALength : available;
}

// ---- Text and bytes ------------------------------------------------------------------------

TIdBytes TextToBytes(StringView AText, const IIdTextEncodingPtr& AByteEncoding) {
  return EncodingOrDefault(AByteEncoding).GetBytes(AText);
}

TIdBytes TextToBytes(StringView AText, int ALength, int AIndex,
                     const IIdTextEncodingPtr& AByteEncoding) {
  const int count = ClippedLength(AText, ALength, AIndex);
  if (count <= 0) return {};
  // AIndex - 1 turns the 1-based index into a pointer offset.
  return EncodingOrDefault(AByteEncoding).GetBytes(AText.data() + AIndex - 1, count);
}

TIdBytes TextToBytes(Char AChar, const IIdTextEncodingPtr& AByteEncoding) {
  return EncodingOrDefault(AByteEncoding).GetBytes(&AChar, 1);
}

String BytesToText(const TIdBytes& ABytes, const IIdTextEncodingPtr& AByteEncoding) {
  return EncodingOrDefault(AByteEncoding).GetString(ABytes);
}

String BytesToText(const TIdBytes& ABytes, int AStartIndex, int ALength,
                   const IIdTextEncodingPtr& AByteEncoding) {
  const int count = ClippedLength(ABytes, ALength, AStartIndex);
  if (count <= 0) return String();
  return EncodingOrDefault(AByteEncoding).GetString(ABytes.data() + AStartIndex, count);
}

TIdBytes CopyBytesRange(const TIdBytes& ABytes, int ASize, int AIndex) {
  const int count = ClippedLength(ABytes, ASize, AIndex);
  if (count <= 0) return {};
  return TIdBytes(ABytes.begin() + AIndex, ABytes.begin() + AIndex + count);
}

void CopyIntoBytes(const TIdBytes& ASource, int ASourceIndex, TIdBytes& VDest, int ADestIndex,
                   int ALength) {
  // No clipping is done here, so both 0-based ranges must exist. memmove also works when source
  // and destination are the same array.
  if (ALength > 0)
    std::memmove(VDest.data() + ADestIndex, ASource.data() + ASourceIndex,
                 static_cast<std::size_t>(ALength));
}

void AddBytes(TIdBytes& VBytes, const TIdBytes& AExtra, int AIndex, int ALength) {
  const int count = ClippedLength(AExtra, ALength, AIndex);
  if (count <= 0) return;
  if (&VBytes == &AExtra) {
    // Appending a vector to itself from its own iterators is undefined: copy the range first.
    const TIdBytes copy(AExtra.begin() + AIndex, AExtra.begin() + AIndex + count);
    VBytes.insert(VBytes.end(), copy.begin(), copy.end());
    return;
  }
  VBytes.insert(VBytes.end(), AExtra.begin() + AIndex, AExtra.begin() + AIndex + count);
}

void AddByte(TIdBytes& VBytes, std::uint8_t AByte) {
  VBytes.push_back(AByte);
}

String BytesToIPv4Text(const TIdBytes& ABytes, int AIndex) {
  String result;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) result += u'.';
    result += IntToStr(ABytes[static_cast<std::size_t>(AIndex + i)]);
  }
  return result;
}

void BytesToIPv6Groups(const TIdBytes& ABytes, TIdIPv6Address& VAddress, int AIndex) {
  // Copies the bytes from AIndex straight into the group storage as they lie, with no per-group
  // reordering.
  std::memcpy(VAddress.data(), ABytes.data() + AIndex, sizeof(TIdIPv6Address));
}

// ---- Search and comparison -----------------------------------------------------------------

int FindText(StringView APattern, StringView AText) {
  return static_cast<int>(Pos(APattern, AText));
}

int FindTextFrom(StringView APattern, StringView AText, int AStartPos) {
  // Positions are 1-based, and a start below 1 is raised to 1.
  if (AStartPos < 1) AStartPos = 1;
  if (APattern.empty() || AText.empty()) return 0;
  // Returns 0 early when the pattern cannot fit from AStartPos: a 5-character text from position 4
  // leaves 2 characters, too few for a 3-character pattern.
  if (static_cast<std::int64_t>(AText.size()) - AStartPos + 1 <
      static_cast<std::int64_t>(APattern.size()))
    return 0;
  return static_cast<int>(Pos(APattern, AText, static_cast<std::size_t>(AStartPos)));
}

bool TextEqualsNoCase(StringView A, StringView B) {
  return AnsiSameText(A, B);
}

bool TextHasPrefix(StringView AText, StringView APrefix) {
  // The size test comes first, so substr never runs past the end.
  return AText.size() >= APrefix.size() && AnsiSameText(AText.substr(0, APrefix.size()), APrefix);
}

bool TextHasSuffix(StringView AText, StringView ASuffix) {
  return AText.size() >= ASuffix.size() &&
         AnsiSameText(AText.substr(AText.size() - ASuffix.size()), ASuffix);
}

namespace {
template <class Range>
int IndexInRange(StringView AText, const Range& AArray, bool AMatchCase) {
  int index = 0;
  for (const auto& item : AArray) {
    // Returns the position of the first matching item, or -1 when none matches.
    if (AMatchCase ? StringView(item) == AText : TextEqualsNoCase(item, AText)) return index;
    ++index;
  }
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
  // Positions are 1-based: a position below 1 raises, and one past the end simply answers false.
  if (ACharPos < 1) EIdException::Toss(RSInvalidCharPos);
  if (static_cast<std::size_t>(ACharPos) > AText.size()) return false;
  return ASet.find(AText[static_cast<std::size_t>(ACharPos) - 1]) != NotFound;
}

bool CharAtIs(StringView AText, int ACharPos, Char AChar) {
  return CharAtIsOneOf(AText, ACharPos, StringView(&AChar, 1));
}

int IndexOfNameCased(const TStrings& AList, StringView AName, bool AMatchCase) {
  for (int i = 0; i < AList.Count(); ++i) {
    const String name = AList.Names(i);
    // Compares only the name part of each entry and returns the first matching index, or -1.
    if (AMatchCase ? name == AName : TextEqualsNoCase(name, AName)) return i;
  }
  return -1;
}

String ValueAt(const TStrings& AList, int AIndex) {
  return AList.ValueFromIndex(AIndex);
}

String SplitOff(String& AText, StringView ADelim, bool ARemove, bool AMatchCase) {
  const std::size_t p = FindDelim(AText, ADelim, AMatchCase);
  // Without the delimiter the whole text is the result, and ARemove leaves AText empty.
  if (p == NotFound) {
    String result;
    if (ARemove) {
      result.swap(AText);
    } else {
      result = AText;
    }
    return result;
  }
  // Splitting "key=value" on "=" returns "key" and, with ARemove, leaves "value" in AText.
  String result = AText.substr(0, p);
  if (ARemove) AText.erase(0, p + ADelim.size());
  return result;
}

// ---- Conversions ---------------------------------------------------------------------------

std::int32_t TextToInt(StringView AText) {
  // Surrounding whitespace is trimmed first. This form leaves bad text to StrToInt, while the
  // ADefault forms return the default instead.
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
  std::int64_t value;
  return TryStrToInt64(Trim(AText), value);
}

bool IsDigit(Char AChar) {
  return AChar >= u'0' && AChar <= u'9';
}

bool IsDigitsOnly(StringView AText, int ALength, int AIndex) {
  const int count = ClippedLength(AText, ALength, AIndex);
  if (count <= 0) return false;
  const StringView range =
      AText.substr(static_cast<std::size_t>(AIndex) - 1, static_cast<std::size_t>(count));
  return std::all_of(range.begin(), range.end(), IsDigit);
}

std::int64_t OctalTextToInt64(StringView AText) {
  std::uint64_t result = 0;
  for (const Char c : AText)
    result = result * 8 + static_cast<std::uint64_t>(TextToInt(StringView(&c, 1), 0));
  return static_cast<std::int64_t>(result);
}

namespace {
String Replace(StringView AText, StringView AOld, StringView ANew, bool AEvery) {
  // An empty search text would match everywhere, so the text is returned unchanged.
  if (AOld.empty()) return String(AText);
  String result;
  std::size_t from = 0;
  for (;;) {
    const std::size_t p = AText.find(AOld, from);
    if (p == NotFound) break;
    result.append(AText.substr(from, p - from));
    result.append(ANew);
    // The search resumes after the replaced text in AText, so replacements are never rescanned and
    // matches never overlap: replacing "aa" in "aaa" changes only the first two characters.
    from = p + AOld.size();
    if (!AEvery) break;
  }
  result.append(AText.substr(from));
  return result;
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

std::int64_t ClippedLength(TStream& AStream, std::int64_t ALength) {
  // Never negative, even when the position lies past the end.
  const std::int64_t available = std::max<std::int64_t>(0, AStream.Size() - AStream.Position());
  return (ALength >= 0 && ALength < available) ? ALength : available;
}

String ReadTextFromStream(TStream& AStream, int ASize, const IIdTextEncodingPtr& AByteEncoding) {
  TIdBytes bytes;
  const int count = TIdStreamAccess::ReadBytes(AStream, bytes, ASize, 0);
  // Only the number of bytes actually read is decoded.
  return BytesToText(bytes, 0, count, AByteEncoding);
}

void WriteTextToStream(TStream& AStream, StringView AText,
                       const IIdTextEncodingPtr& AByteEncoding) {
  // Index 1 with length -1 writes the whole text.
  WriteTextToStream(AStream, AText, -1, 1, AByteEncoding);
}

void WriteTextToStream(TStream& AStream, StringView AText, int ALength, int AIndex,
                       const IIdTextEncodingPtr& AByteEncoding) {
  const TIdBytes bytes = TextToBytes(AText, ALength, AIndex, AByteEncoding);
  if (!bytes.empty()) TIdStreamAccess::Write(AStream, bytes);
}

int ReadBytesFromStream(TStream& AStream, TIdBytes& VBytes, int ACount, int AIndex) {
  return TIdStreamAccess::ReadBytes(AStream, VBytes, ACount, AIndex);
}

int WriteBytesToStream(TStream& AStream, const TIdBytes& ABytes, int ASize, int AIndex) {
  return TIdStreamAccess::Write(AStream, ABytes, ASize, AIndex);
}

TDateTime FileTimestamp(StringView AFileName) {
  struct stat st;
  // A file that stat cannot read gives timestamp 0.
  if (stat(StringToUtf8(AFileName).c_str(), &st) != 0) return 0;
  constexpr double MsPerDay = 86400000.0;
  // The nanoseconds are cut to whole milliseconds and added as a fraction of a day to the seconds;
  // the sum is then converted from UTC to local time.
  const TDateTime utc = UnixToDateTime(st.st_mtim.tv_sec) +
                        static_cast<double>(st.st_mtim.tv_nsec / 1000000) / MsPerDay;
  return UTCTimeToLocal(utc);
}

// ---- Time and threads ----------------------------------------------------------------------

std::uint64_t TickCount64() {
  return PlatformTickCount64();
}

// Unsigned subtraction is the wrap-around difference.
std::uint32_t TicksBetween(std::uint64_t AStartTicks, std::uint64_t ANowTicks) {
  // The 64-bit difference is cut to 32 bits: start 1000 and now 1500 give 500, and spans of 2^32
  // ms or more wrap around.
  return static_cast<std::uint32_t>(ANowTicks - AStartTicks);
}

std::uint32_t TicksSince(std::uint64_t AStartTicks) {
  return TicksBetween(AStartTicks, TickCount64());
}

void SleepMs(std::uint32_t AMilliseconds) {
  PlatformSleep(AMilliseconds);
}

std::thread::id MainThreadId() {
  // The function-local static keeps the id of the first caller. The namespace-scope variable below
  // makes that first call during static initialisation.
  static const std::thread::id id = std::this_thread::get_id();
  return id;
}

namespace {
// Static initialisation runs on the thread that starts the program.
[[maybe_unused]] const std::thread::id GMainThreadRecorded = MainThreadId();
}  // namespace

bool IsMainThread() {
  return std::this_thread::get_id() == MainThreadId();
}

bool IsThreadCurrent(std::thread::id AThreadId) {
  return std::this_thread::get_id() == AThreadId;
}

void NameThreadForDebugger(StringView AName, pthread_t AThreadId) {
  std::string name = StringToUtf8(AName);
  // Linux limits thread names to 15 bytes plus the terminator, so longer names are cut to fit.
  if (name.size() > MaxThreadNameLength) name.resize(MaxThreadNameLength);
  pthread_setname_np(AThreadId, name.c_str());
}

// ---- Addresses -----------------------------------------------------------------------------

// A part above what its bytes hold, or a fifth part, makes the text not an address (the value
// would otherwise be silently cut to a different address).
std::uint32_t ParseIPv4(StringView AText, bool& VErr) {
  // VErr stays true on every early return; only reaching the end of the text cleanly clears it.
  VErr = true;
  std::uint64_t result = 0;
  int remaining = 4;
  String rest(AText);
  for (;;) {
    // Exact-case split on '.', which removes each part and its dot from rest.
    const String part = SplitOff(rest, u".", true, true);
    if (part.empty()) {
      // The end of the text; an empty part in the middle ("1..2") is not an address.
      VErr = !rest.empty();
      return static_cast<std::uint32_t>(result);
    }
    std::uint64_t value;
    if (remaining == 0 || !ParseIPv4Part(part, value)) return static_cast<std::uint32_t>(result);
    // The last part fills all the remaining bytes, which gives the shortened forms. "1.2" puts 1
    // in the top byte and 2 in the low 24 bits, giving 0x01000002, and "10" alone fills all 32
    // bits.
    const int bits = (rest.empty() && remaining > 1) ? 8 * remaining : 8;
    if (value >> bits != 0) return static_cast<std::uint32_t>(result);
    result = ((result << bits) | value) & 0xFFFFFFFFu;
    // A wide last part uses up all remaining byte slots, so remaining reaches 0 and any further
    // part is refused.
    remaining -= bits / 8;
  }
}

String ExpandIPv6Text(StringView AText) {
  if (AText.empty()) return String();
  String text(AText);
  // A leading or trailing colon gets a '0', so "::1" becomes "0::1" and every group, including
  // those at the edges of "::", has delimiters on both sides.
  if (text.front() == u':') text.insert(text.begin(), u'0');
  if (text.back() == u':') text.push_back(u'0');

  constexpr std::size_t MaxDots = 3, MaxColons = 7;
  std::size_t dots[MaxDots], colons[MaxColons];
  std::size_t dotCount = 0, colonCount = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const Char c = text[i];
    if (c == u'.') {
      if (dotCount == MaxDots) return String();
      dots[dotCount++] = i;
    } else if (c == u':') {
      if (colonCount == MaxColons) return String();
      colons[colonCount++] = i;
    } else if (!IsDigit(c) && !(dotCount == 0 && HexDigitValue(c) >= 0)) {
      return String();
    }
  }
  // A dotted tail needs exactly three dots, two to six colons, and no colon after the first dot.
  if (dotCount == MaxDots) {
    if (colonCount < 2 || colonCount > 6 || colons[colonCount - 1] > dots[0]) return String();
  } else if (dotCount != 0 || colonCount < 2) {
    return String();
  }

  String out;
  int groups = 0;
  auto hexGroup = [&](std::size_t AFrom, std::size_t ATo) {
    std::uint64_t v;
    if (!ParseUnsigned(StringView(text).substr(AFrom, ATo - AFrom), 16, 0xFFFF, v)) return false;
    out += IntToHex(v, 1);
    out += u':';
    ++groups;
    return true;
  };
  if (!hexGroup(0, colons[0])) return String();
  bool compressed = false;
  for (std::size_t k = 1; k < colonCount; ++k) {
    if (colons[k] == colons[k - 1] + 1) {
      if (compressed) return String();
      compressed = true;
      // The "::" stands for the groups the colons do not account for. With n colons and one empty
      // slot there are n explicit groups, and a dotted tail counts as two. For "0::1", 2 colons
      // give 8 - 2 = 6 zero groups.
      const std::size_t zeros = 8 - colonCount - (dotCount > 0 ? 1 : 0);
      for (std::size_t z = 0; z < zeros; ++z, ++groups) out += u"0:";
    } else if (!hexGroup(colons[k - 1] + 1, colons[k])) {
      return String();
    }
  }
  const std::size_t tail = colons[colonCount - 1] + 1;
  if (dotCount == 0) {
    if (!hexGroup(tail, text.size())) return String();
  } else {
    std::uint64_t parts[4];
    // The bounds start at the last colon, so part p lies strictly between bounds[p] and
    // bounds[p+1].
    const std::size_t bounds[5] = {tail - 1, dots[0], dots[1], dots[2], text.size()};
    for (int p = 0; p < 4; ++p) {
      const StringView part = StringView(text).substr(bounds[p] + 1, bounds[p + 1] - bounds[p] - 1);
      if (!ParseUnsigned(part, 10, 255, parts[p])) return String();
    }
    out += IntToHex(parts[0], 2) + IntToHex(parts[1], 2) + u':';
    out += IntToHex(parts[2], 2) + IntToHex(parts[3], 2) + u':';
    groups += 2;
  }
  // Fewer than eight groups without "::" is not an address.
  if (groups != 8) return String();
  // Drops the trailing colon left after the last group.
  out.pop_back();
  return out;
}

void ParseIPv6(StringView AText, TIdIPv6Address& VAddress, bool& VErr) {
  String canonical = ExpandIPv6Text(AText);
  // An empty canonical text marks failure; otherwise it holds exactly eight groups.
  VErr = canonical.empty();
  if (VErr) return;
  // Each of the eight groups takes one hexadecimal field of the canonical text, which
  // ExpandIPv6Text has already checked to be at most FFFF.
  for (auto& group : VAddress) {
    std::uint64_t v = 0;
    ParseUnsigned(SplitOff(canonical, u":"), 16, 0xFFFF, v);
    group = static_cast<std::uint16_t>(v);
  }
}

void ParseIPv6OrRaise(StringView AText, TIdIPv6Address& VAddress) {
  bool err;
  ParseIPv6(AText, VAddress, err);
  // The message carries the original text, not the expanded form.
  if (err) throw EIdInvalidIPv6Address(Format(RSInvalidIPv6Address, {String(AText)}));
}

String IPv6ToText(const TIdIPv6Address& AAddress) {
  String result;
  // 39 characters is eight 4-digit groups plus seven colons.
  result.reserve(39);
  for (std::size_t i = 0; i < AAddress.size(); ++i) {
    if (i > 0) result += u':';
    // Every group is padded to four digits and no "::" shortening is used, so the text always has
    // the full length.
    result += IntToHex(AAddress[i], 4);
  }
  return result;
}

}  // namespace lanvex
