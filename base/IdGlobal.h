// Helpers shared by every subsystem: byte arrays and their conversion to text and numbers, token
// splitting, case-insensitive comparison of protocol tokens, the millisecond tick counter,
// locale-independent formatting, and IPv4/IPv6 address texts.
// Text positions are 1-based, byte positions 0-based. With no encoding given, text converts as
// 7-bit ASCII. Every helper is reentrant.
#pragma once

#include <pthread.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <thread>
#include <type_traits>

#include "base/IdExceptionCore.h"
#include "base/IdGlobalEncoding.h"
#include "platform/DateTime.h"
#include "platform/Streams.h"
#include "platform/String.h"

namespace lanvex {

class TStrings;
class TStream;

// Eight 16-bit groups in address order, host byte order.
using TIdIPv6Address = std::array<std::uint16_t, 8>;

// A fixed underlying type: a version from outside the list is a value callers can hand in.
enum TIdIPVersion : int { Id_IPv4, Id_IPv6 };

LANVEX_EXCEPTION(EIdInvalidIPv6Address, EIdException, u"");

// ---- Length clipping: what is available from AIndex, or ALength when it is 0..available -----

int ClippedLength(StringView AText, int ALength = -1, int AIndex = 1);
int ClippedLength(const TIdBytes& ABytes, int ALength = -1, int AIndex = 0);
// What remains after the stream's position.
std::int64_t ClippedLength(TStream& AStream, std::int64_t ALength = -1);

// ---- Text and bytes ------------------------------------------------------------------------

TIdBytes TextToBytes(StringView AText, const IIdTextEncodingPtr& AByteEncoding = nullptr);
// The clipped range from 1-based AIndex.
TIdBytes TextToBytes(StringView AText, int ALength, int AIndex = 1,
                     const IIdTextEncodingPtr& AByteEncoding = nullptr);
TIdBytes TextToBytes(Char AChar, const IIdTextEncodingPtr& AByteEncoding = nullptr);
String BytesToText(const TIdBytes& ABytes, const IIdTextEncodingPtr& AByteEncoding = nullptr);
// The clipped range from 0-based AStartIndex.
String BytesToText(const TIdBytes& ABytes, int AStartIndex, int ALength = -1,
                   const IIdTextEncodingPtr& AByteEncoding = nullptr);

TIdBytes CopyBytesRange(const TIdBytes& ABytes, int ASize = -1, int AIndex = 0);
// Raw copy; the caller guarantees both ranges exist. The ranges may overlap.
void CopyIntoBytes(const TIdBytes& ASource, int ASourceIndex, TIdBytes& VDest, int ADestIndex,
                   int ALength);
void AddBytes(TIdBytes& VBytes, const TIdBytes& AExtra, int AIndex = 0, int ALength = -1);
void AddByte(TIdBytes& VBytes, std::uint8_t AByte);

// The value's bytes in host order (callers convert to network order where the wire needs it).
template <class T>
requires std::is_integral_v<T> TIdBytes ValueToBytes(T AValue) {
  TIdBytes LResult(sizeof(T));
  std::memcpy(LResult.data(), &AValue, sizeof(T));
  return LResult;
}

// The value stored at AIndex in host order; the caller guarantees the bytes exist.
template <class T>
requires std::is_integral_v<T> T BytesToValue(const TIdBytes& ABytes, int AIndex = 0) {
  T LResult;
  std::memcpy(&LResult, ABytes.data() + AIndex, sizeof(T));
  return LResult;
}

// The four bytes at AIndex as dotted decimal text.
String BytesToIPv4Text(const TIdBytes& ABytes, int AIndex = 0);
// The 16 bytes at AIndex copied as they are.
void BytesToIPv6Groups(const TIdBytes& ABytes, TIdIPv6Address& VAddress, int AIndex = 0);

// ---- Search and comparison (positions 1-based, 0 = not found) ------------------------------

int FindText(StringView APattern, StringView AText);
// From AStartPos (0 counts as 1); 0 when either is empty or the rest is shorter than APattern.
int FindTextFrom(StringView APattern, StringView AText, int AStartPos);

// Case-insensitive; independent of the process locale (protocol tokens are compared here).
bool TextEqualsNoCase(StringView A, StringView B);
// False when AText is shorter; an empty prefix or suffix always matches.
bool TextHasPrefix(StringView AText, StringView APrefix);
bool TextHasSuffix(StringView AText, StringView ASuffix);

// 0-based index of the first element equal to AText; -1 when none.
int IndexInTextArray(StringView AText, std::initializer_list<StringView> AArray,
                     bool AMatchCase = true);
int IndexInTextArray(StringView AText, std::span<const String> AArray, bool AMatchCase = true);

// Whether the character at 1-based ACharPos is one of ASet (false past the end); ACharPos < 1
// raises EIdException "Invalid ACharPos".
bool CharAtIsOneOf(StringView AText, int ACharPos, StringView ASet);
bool CharAtIs(StringView AText, int ACharPos, Char AChar);

// Index of the first "name=value" line of AList named AName; -1 when none.
int IndexOfNameCased(const TStrings& AList, StringView AName, bool AMatchCase);
// The value part of line AIndex of such a list.
String ValueAt(const TStrings& AList, int AIndex);

// Returns the text before the first ADelim (all of AText when there is none); with ARemove,
// AText keeps only what follows the delimiter (nothing when there is none). Without AMatchCase,
// ASCII letters match either case.
String SplitOff(String& AText, StringView ADelim, bool ARemove = true, bool AMatchCase = true);

// ---- Conversions ---------------------------------------------------------------------------

// Blanks trimmed, then decimal or hexadecimal ("$" or "0x") with an optional sign in front.
// A value outside the type's range is not a number: the forms without a default raise
// EConvertError, the others return ADefault.
std::int32_t TextToInt(StringView AText);
std::int32_t TextToInt(StringView AText, std::int32_t ADefault);
std::int64_t TextToInt64(StringView AText);
std::int64_t TextToInt64(StringView AText, std::int64_t ADefault);

bool IsDecimalNumber(StringView AText);
bool IsDigit(Char AChar);
// At least one character in the clipped range, all "0" to "9".
bool IsDigitsOnly(StringView AText, int ALength = -1, int AIndex = 1);
// Each character's digit value accumulated in base 8 (wrapping on overflow).
std::int64_t OctalTextToInt64(StringView AText);

String ReplaceEvery(StringView AText, StringView AOld, StringView ANew);
String ReplaceFirst(StringView AText, StringView AOld, StringView ANew);
String LowerText(StringView AText);
void DeleteChars(String& AText, int AIndex, int ACount);

// printf-style with fixed US-English number settings ("." decimal separator).
String FormatInvariant(StringView AFormat, std::initializer_list<FormatArgHelper> AArgs);

// ---- Streams (reading and writing at the stream's position) --------------------------------

// Decodes exactly the bytes read: up to ASize, or to the end with -1.
String ReadTextFromStream(TStream& AStream, int ASize = -1,
                          const IIdTextEncodingPtr& AByteEncoding = nullptr);
void WriteTextToStream(TStream& AStream, StringView AText,
                       const IIdTextEncodingPtr& AByteEncoding = nullptr);
// The clipped range from 1-based AIndex.
void WriteTextToStream(TStream& AStream, StringView AText, int ALength, int AIndex = 1,
                       const IIdTextEncodingPtr& AByteEncoding = nullptr);
int ReadBytesFromStream(TStream& AStream, TIdBytes& VBytes, int ACount = -1, int AIndex = 0);
int WriteBytesToStream(TStream& AStream, const TIdBytes& ABytes, int ASize = -1, int AIndex = 0);

// Class-level moves between byte arrays and byte streams, for the I/O handler and for the stream
// helpers above (so they live here, below the I/O layer).
class TIdStreamAccess {
 public:
  // ACount < 0: the rest of the stream. VBytes is lengthened to AOffset + ACount if shorter.
  // Returns what the stream delivered.
  static std::int32_t ReadBytes(TStream& AStream, TIdBytes& VBytes, std::int32_t ACount = -1,
                                std::int32_t AOffset = 0);
  // ACount clipped to the array after AOffset (< 0: all of it). Returns what the stream took.
  static std::int32_t Write(TStream& AStream, const TIdBytes& ABytes, std::int32_t ACount = -1,
                            std::int32_t AOffset = 0);
  static std::int64_t Seek(TStream& AStream, std::int64_t AOffset, TSeekOrigin AOrigin);
};

// The file's last modification as a local date-time; 0 when it cannot be read.
TDateTime FileTimestamp(StringView AFileName);

// ---- Time and threads ----------------------------------------------------------------------

// Milliseconds of the monotonic clock.
std::uint64_t TickCount64();
// Milliseconds from AStartTicks to now, as a 32-bit count (a wrapped counter still gives the
// small difference).
std::uint32_t TicksSince(std::uint64_t AStartTicks);
std::uint32_t TicksBetween(std::uint64_t AStartTicks, std::uint64_t ANowTicks);
void SleepMs(std::uint32_t AMilliseconds);

// The main thread is the one that ran the program start (recorded during static initialisation).
std::thread::id MainThreadId();
bool IsMainThread();
bool IsThreadCurrent(std::thread::id AThreadId);
// Names a thread, the calling one by default; at most 15 characters are kept.
void NameThreadForDebugger(StringView AName, pthread_t AThreadId = pthread_self());

// ---- Addresses -----------------------------------------------------------------------------

// Loose IPv4 text: one to four parts of decimal, octal ("0" prefix) or hexadecimal ("0x"); the
// last part fills the remaining bytes. VErr is set when AText is not an address.
std::uint32_t ParseIPv4(StringView AText, bool& VErr);
// Eight upper-case hexadecimal groups without leading zeros ("::" expanded, an embedded IPv4
// tail as two groups); empty when AText is not an IPv6 address.
String ExpandIPv6Text(StringView AText);
void ParseIPv6(StringView AText, TIdIPv6Address& VAddress, bool& VErr);
// Raises EIdInvalidIPv6Address "%s is not a valid IPv6 address".
void ParseIPv6OrRaise(StringView AText, TIdIPv6Address& VAddress);
// Eight groups of four upper-case hexadecimal digits, no compression.
String IPv6ToText(const TIdIPv6Address& AAddress);

}  // namespace lanvex
