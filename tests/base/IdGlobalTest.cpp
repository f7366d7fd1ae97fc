/*
 * Tests the global text, byte, conversion, stream, time, thread and address helpers, each case
 * checking exact outputs for chosen inputs. The encoding cases take instances from
 * TextEncodingOfKind or TextEncodingOfCodePage. They compare encoded bytes and decoded strings,
 * including replacement on unmappable or ill-formed input and argument checks that raise plain
 * Exceptions. Later groups cover range clipping, token splitting, integer parsing that refuses to
 * wrap, stream reads and writes at the current position, tick arithmetic across wraparound, and
 * loose IPv4 and IPv6 parsing. The only state the cases share is the set of process-wide encoding
 * instances, plus one temporary file that its test removes.
 */
#include "base/IdGlobal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/Classes.h"
#include "platform/Streams.h"

namespace lanvex {
namespace {

// Keeps only the low 8 bits of each int through the cast, so one table can mix character literals
// such as 'A' with hex bytes.
TIdBytes B(std::initializer_list<int> AValues) {
  TIdBytes r;
  for (int v : AValues) r.push_back(static_cast<std::uint8_t>(v));
  return r;
}

// ---- Encodings ---------------------------------------------------------------------------

TEST(IdGlobalEncodingTest, SingleByteEncodingsReplaceWhatTheyCannotHold) {
  const auto LAscii = TextEncodingOfKind(ekASCII);
  // é does not fit in 7 bits, so ASCII writes 63, the question mark. On decoding, a byte above
  // 0x7F becomes U+FFFD, while 0x7F itself passes through.
  EXPECT_EQ(LAscii->GetBytes(u"\u00E9"), B({63}));
  EXPECT_EQ(LAscii->GetString(B({0xE9, 0x7F, 'A'})), u"\uFFFD\u007FA");
  const auto LBit8 = TextEncodingOfKind(ek8Bit);
  EXPECT_EQ(LBit8->GetString(B({0xE9})), u"\u00E9");
  // ek8Bit maps the 256 byte values to the first 256 code points, one to one. U+0100 has no byte
  // and becomes 63, while U+00FF stays 0xFF.
  EXPECT_EQ(LBit8->GetBytes(u"\u0100\u00FF"), B({63, 0xFF}));
  for (const auto& e : {LAscii, LBit8}) {
    EXPECT_TRUE(e->GetIsSingleByte());
    // For a single-byte encoding the worst case is one byte per character, so 2 characters give 2.
    EXPECT_EQ(e->GetMaxByteCount(2), 2);
  }
}

TEST(IdGlobalEncodingTest, DefaultIsSharedAsciiInstance) {
  const auto a = TextEncodingOfKind(ekDefault);
  // ekDefault and ekASCII hand back the same shared pointer, not two equal objects.
  EXPECT_EQ(a, TextEncodingOfKind(ekASCII));
  EXPECT_NE(dynamic_cast<TIdASCIIEncoding*>(a.get()), nullptr);
  IIdTextEncodingPtr e;
  // An empty pointer is filled with the default instance. A pointer that is already set is left
  // alone even when another kind is passed, as the UTF-8 check below shows.
  EnsureTextEncoding(e);
  EXPECT_EQ(e, a);
  const auto LUtf8 = TextEncodingOfKind(ekUTF8);
  EnsureTextEncoding(e = LUtf8, ekASCII);
  EXPECT_EQ(e, LUtf8);
  // For null, EncodingOrDefault yields a reference to the shared default instance itself.
  EXPECT_EQ(&EncodingOrDefault(nullptr), a.get());
  // A kind built from an arbitrary integer yields a TIdMBCSEncoding.
  EXPECT_NE(dynamic_cast<TIdMBCSEncoding*>(TextEncodingOfKind(TIdTextEncodingKind(42)).get()),
            nullptr);
}

// Eight threads ask for the UTF-16BE instance at the same time. Every thread must see the same
// address, so lazy creation publishes exactly one object.
TEST(IdGlobalEncodingTest, SharedInstancesArePublishedOnceUnderRacingThreads) {
  constexpr std::size_t LThreadCount = 8;
  std::vector<IIdTextEncoding*> LSeen(LThreadCount);
  std::vector<std::thread> LThreads;
  for (std::size_t i = 0; i < LThreadCount; ++i)
    LThreads.emplace_back([&, i] { LSeen[i] = TextEncodingOfKind(ekUTF16BE).get(); });
  for (auto& t : LThreads) t.join();
  for (auto* p : LSeen) EXPECT_EQ(p, LSeen[0]);
}

TEST(IdGlobalEncodingTest, Utf16ByteOrderPreambleAndOddLength) {
  const auto LLe = TextEncodingOfKind(ekUTF16LE);
  const auto LBe = TextEncodingOfKind(ekUTF16BE);
  // U+20AC is written low byte first (0xAC, 0x20) in little-endian and high byte first in
  // big-endian.
  EXPECT_EQ(LLe->GetBytes(u"A\u20AC"), B({0x41, 0, 0xAC, 0x20}));
  EXPECT_EQ(LBe->GetBytes(u"A\u20AC"), B({0, 0x41, 0x20, 0xAC}));
  // A trailing odd byte, 0x42 here, is dropped instead of being decoded, which leaves only "A".
  EXPECT_EQ(LLe->GetString(B({0x41, 0, 0x42})), u"A");
  // The code units D83D and DE00 form one surrogate pair and decode to the single character
  // U+1F600.
  EXPECT_EQ(LBe->GetString(B({0xD8, 0x3D, 0xDE, 0x00})), u"\U0001F600");
  EXPECT_EQ(LLe->GetPreamble(), B({0xFF, 0xFE}));
  EXPECT_EQ(LBe->GetPreamble(), B({0xFE, 0xFF}));
  // These are upper bounds, not exact sizes: 2 characters allow 6 bytes, and 3 bytes allow 3
  // characters.
  EXPECT_EQ(LLe->GetMaxByteCount(2), 6);
  EXPECT_EQ(LLe->GetMaxCharCount(3), 3);
}

// One decoding case: a label printed on failure, the input bytes and the expected UTF-16 text.
struct Utf8Case {
  const char* Name;
  TIdBytes Bytes;
  String Text;
};

// F0 9F 98 followed by 'x' is one truncated sequence, so it yields one U+FFFD. C0 can never start
// a valid sequence, so C0 AF yields two U+FFFD, with AF standing alone as a stray continuation
// byte.
TEST(IdGlobalEncodingTest, Utf8DecodesEachMaximalIllFormedSubsequenceToOneReplacement) {
  const Utf8Case LCases[] = {
      {"ascii", B({'a', 'b'}), u"ab"},
      {"two byte", B({0xC3, 0xA9}), u"\u00E9"},
      {"three byte", B({0xE2, 0x82, 0xAC}), u"\u20AC"},
      {"four byte", B({0xF0, 0x9F, 0x98, 0x80}), u"\U0001F600"},
      {"highest", B({0xF4, 0x8F, 0xBF, 0xBF}), u"\U0010FFFF"},
      {"lone continuation", B({0x80, 'a'}), u"\uFFFDa"},
      {"truncated three at end", B({'a', 0xE2, 0x82}), u"a\uFFFD"},
      {"truncated four then ascii", B({0xF0, 0x9F, 0x98, 'x'}), u"\uFFFDx"},
      {"overlong two", B({0xC0, 0xAF}), u"\uFFFD\uFFFD"},
      {"overlong three", B({0xE0, 0x80, 0xAF}), u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", B({0xED, 0xA0, 0x80}), u"\uFFFD\uFFFD\uFFFD"},
      {"above 10FFFF", B({0xF4, 0x90, 0x80, 0x80}), u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"invalid lead", B({0xFF, 0xF5, 'z'}), u"\uFFFD\uFFFDz"},
      {"lead then lead", B({0xE2, 0xE2, 0x82, 0xAC}), u"\uFFFD\u20AC"},
  };
  const auto LUtf8 = TextEncodingOfKind(ekUTF8);
  for (const auto& c : LCases) {
    EXPECT_EQ(LUtf8->GetString(c.Bytes), c.Text) << c.Name;
    // GetCharCount must equal the decoded length, so counting follows the same replacement rules
    // as decoding.
    EXPECT_EQ(LUtf8->GetCharCount(c.Bytes), static_cast<int>(c.Text.size())) << c.Name;
  }
}

TEST(IdGlobalEncodingTest, Utf8RoundTripsEveryCodePoint) {
  const auto LUtf8 = TextEncodingOfKind(ekUTF8);
  String LAll;
  // Each scalar value from 0 to 0x10FFFF is built in UTF-16, skipping the surrogate block. Values
  // from 0x10000 up are split into a pair. For U+1F600: 0x1F600 - 0x10000 = 0xF600; the high unit
  // is 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
  for (char32_t LCp = 0; LCp <= 0x10FFFF; ++LCp) {
    if (LCp >= 0xD800 && LCp <= 0xDFFF) continue;
    if (LCp >= 0x10000) {
      LAll += static_cast<Char>(0xD800 + ((LCp - 0x10000) >> 10));
      LAll += static_cast<Char>(0xDC00 + ((LCp - 0x10000) & 0x3FF));
    } else {
      LAll += static_cast<Char>(LCp);
    }
  }
  const TIdBytes LBytes = LUtf8->GetBytes(LAll);
  // GetByteCount must predict exactly the number of bytes GetBytes produces, here for the whole
  // code space at once.
  EXPECT_EQ(static_cast<int>(LBytes.size()), LUtf8->GetByteCount(LAll));
  EXPECT_EQ(LUtf8->GetString(LBytes), LAll);
  // A lone surrogate of either kind encodes as U+FFFD.
  EXPECT_EQ(LUtf8->GetBytes(u"\xD800x\xDC00"), B({0xEF, 0xBF, 0xBD, 'x', 0xEF, 0xBF, 0xBD}));
  EXPECT_EQ(LUtf8->GetMaxByteCount(2), 9);
  EXPECT_EQ(LUtf8->GetPreamble(), B({0xEF, 0xBB, 0xBF}));
}

// Characters outside the direct set go into a shifted run that opens with '+' and closes with '-',
// as in "+Jjo-". A literal '+' is written "+-". A '-' right after a run needs an explicit close
// first, which gives "--".
TEST(IdGlobalEncodingTest, Utf7EncodesShiftedRunsAndRoundTrips) {
  const auto LUtf7 = TextEncodingOfKind(ekUTF7);
  const struct {
    String Text;
    const char* Bytes;
  } LCases[] = {
      {u"Hi Mom -\u263A-!", "Hi Mom -+Jjo--!"},
      {u"A\u2262\u0391.", "A+ImIDkQ-."},
      {u"1 + 1", "1 +- 1"},
      {u"\U0001F600", "+2D3eAA-"},
  };
  // Each case must hold both ways: decoding the expected bytes must give back the text.
  for (const auto& c : LCases) {
    const TIdBytes LExpected(c.Bytes, c.Bytes + std::strlen(c.Bytes));
    EXPECT_EQ(LUtf7->GetBytes(c.Text), LExpected) << c.Bytes;
    EXPECT_EQ(LUtf7->GetString(LExpected), c.Text) << c.Bytes;
  }
  // An implicit end of the shifted run, and a byte that is not 7-bit.
  EXPECT_EQ(LUtf7->GetString(B({'+', 'A', 'G', 'E', '.', 0xC0})), u"a.\uFFFD");
}

TEST(IdGlobalEncodingTest, CodePagesConvertThroughTheConverterAndReplaceWithQuestionMark) {
  const auto LCp1251 = TextEncodingOfCodePage(1251);
  // Each call for 1251 builds a new object, while 65001 returns one shared instance and 20127
  // returns the shared ASCII instance.
  EXPECT_NE(LCp1251, TextEncodingOfCodePage(1251));
  EXPECT_EQ(TextEncodingOfCodePage(65001), TextEncodingOfCodePage(65001));
  EXPECT_EQ(TextEncodingOfCodePage(20127), TextEncodingOfKind(ekASCII));
  EXPECT_EQ(LCp1251->GetBytes(u"\u041F\u0440\u0438\u0432\u0435\u0442"),
            B({0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2}));
  EXPECT_EQ(LCp1251->GetString(B({0xCF, 0xF0, 0xE8})), u"\u041F\u0440\u0438");
  EXPECT_TRUE(LCp1251->GetIsSingleByte());
  // One "?" per character without a mapping, a surrogate pair being one character.
  EXPECT_EQ(LCp1251->GetBytes(u"a\u4E2D\U0001F600b"), B({'a', '?', '?', 'b'}));
  // The count must agree with the four bytes that GetBytes produces.
  EXPECT_EQ(LCp1251->GetByteCount(u"a\u4E2D\U0001F600b"), 4);

  const auto LSjis = TextEncodingOfCodePage(932);
  // Code page 932 is multibyte: one character takes two bytes. A lead byte 0x82 left alone at the
  // end decodes to U+FFFD.
  EXPECT_FALSE(LSjis->GetIsSingleByte());
  EXPECT_EQ(LSjis->GetBytes(u"\u3042"), B({0x82, 0xA0}));
  EXPECT_EQ(LSjis->GetString(B({0x82, 0xA0, 'x', 0x82})), u"\u3042x\uFFFD");

  const auto LLatin1 = TextEncodingOfCodePage(28591);
  // 1000 copies of é count as 1000 bytes and come back unchanged after a round trip.
  const String LLongText(1000, u'\u00E9');
  EXPECT_EQ(LLatin1->GetByteCount(LLongText), 1000);
  EXPECT_EQ(LLatin1->GetString(LLatin1->GetBytes(LLongText)), LLongText);
  // Converted without a converter: every byte is its own code point, and above U+00FF one "?"
  // per character, a surrogate pair being one and a lone surrogate one as well.
  TIdBytes LAllBytes(256);
  String LAllChars;
  for (std::size_t i = 0; i < 256; ++i) {
    LAllBytes[i] = static_cast<std::uint8_t>(i);
    LAllChars.push_back(static_cast<Char>(i));
  }
  EXPECT_EQ(LLatin1->GetString(LAllBytes), LAllChars);
  EXPECT_EQ(LLatin1->GetBytes(LAllChars), LAllBytes);
  String LBeyond = u"a\u0100\U0001F600";
  LBeyond.push_back(static_cast<Char>(0xD800));
  LBeyond += u"b";
  // The result is 'a', then '?' for U+0100, one '?' for the pair, one for the lone D800, then 'b':
  // five bytes.
  EXPECT_EQ(LLatin1->GetBytes(LBeyond), B({'a', '?', '?', '?', 'b'}));
  EXPECT_EQ(LLatin1->GetByteCount(LBeyond), 5);

  try {
    // The constructor refuses an unknown code page with an EIdException that names the number.
    TIdMBCSEncoding LBad(12345);
    FAIL() << "unknown code page accepted";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), u"Invalid codepage (12345)");
  }
  // The OS default kind must encode plain letters without throwing.
  EXPECT_NO_THROW(TextEncodingOfKind(ekOSDefault)->GetBytes(u"abc"));
}

// Passes only when AOp throws a non-EIdException Exception whose message is exactly AMessage. The
// EIdException handler comes first, so an error of that type is reported as a failure instead of
// reaching the message check.
void ExpectArgError(const std::function<void()>& AOp, const String& AMessage) {
  try {
    AOp();
    ADD_FAILURE() << "no failure, expected " << StringToUtf8(AMessage);
  } catch (const EIdException&) {
    ADD_FAILURE() << "argument error raised as EIdException";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), AMessage);
  }
}

TEST(IdGlobalEncodingTest, RangeChecksRaiseWithTheirMessages) {
  const auto e = TextEncodingOfKind(ekASCII);
  const TIdWideChars LChars{u'a', u'b'};
  const TIdBytes LBytes = B({'a', 'b'});
  TIdBytes LTarget(2);
  TIdWideChars LCharTarget(2);
  // An array index must lie inside the array. Index 2 of a 2-element array fails even with count
  // 0, and index 1 with count 2 runs past the end.
  ExpectArgError([&] { e->GetBytes(LChars, 2, 0); }, u"Character index out of bounds (2)");
  ExpectArgError([&] { e->GetByteCount(LChars, 1, 2); }, u"Invalid count (2)");
  // String indexes are 1-based, so index 0 is out of bounds, and index 2 with count 2 overruns
  // "ab".
  ExpectArgError([&] { e->GetBytes(u"ab", 0, 1); }, u"Character index out of bounds (0)");
  ExpectArgError([&] { e->GetBytes(u"ab", 2, 2); }, u"Invalid count (2)");
  // Decoding a byte range reports a bad index with the destination-index message and an oversized
  // count with the destination-array message.
  ExpectArgError([&] { e->GetString(LBytes, 2, 0); }, u"Invalid destination index (2)");
  ExpectArgError([&] { e->GetChars(LBytes, 1, 2); }, u"Invalid destination array");
  // A null source pointer is refused.
  ExpectArgError([&] { e->GetBytes(nullptr, 1, LTarget, 0); }, u"Invalid source array");
  // Writing 2 bytes into a 2-byte target fails on the index at index 2 and on the room left at
  // index 1. An empty target has no room at all.
  ExpectArgError([&] { e->GetBytes(LChars, 0, 2, LTarget, 2); }, u"Invalid destination index (2)");
  ExpectArgError([&] { e->GetBytes(LChars, 0, 2, LTarget, 1); }, u"Invalid destination array");
  TIdBytes LNone;
  ExpectArgError([&] { e->GetBytes(LChars, 0, 2, LNone, 0); }, u"Invalid destination array");
  ExpectArgError([&] { e->GetChars(LBytes, 0, 2, LCharTarget, 3); },
                 u"Invalid destination index (3)");
  ExpectArgError([&] { e->GetChars(LBytes, 0, 2, LCharTarget, 1); }, u"Invalid destination array");
  ExpectArgError([&] { e->GetChars(LBytes.data(), -1, LCharTarget, 0); }, u"Invalid count (-1)");

  // Count 0 inside the array, and a string index just past the end, are empty ranges.
  EXPECT_TRUE(e->GetBytes(u"ab", 3, 0).empty());
  EXPECT_EQ(e->GetString(LBytes, 1, 0), u"");
  // Copies one character from index 1 to index 1 and returns the number of bytes written.
  // LTarget[0] keeps its zero.
  EXPECT_EQ(e->GetBytes(LChars, 1, 1, LTarget, 1), 1);
  EXPECT_EQ(LTarget, B({0, 'b'}));
  EXPECT_EQ(e->GetChars(LBytes, 0, 2, LCharTarget, 0), 2);
  EXPECT_EQ(LCharTarget, LChars);
  EXPECT_TRUE(e->GetBytes(String()).empty());
  EXPECT_EQ(e->GetString(TIdBytes()), u"");
}

// ---- Text and bytes ----------------------------------------------------------------------

TEST(IdGlobalTest, TextAndBytesUseAsciiByDefaultAndClipRanges) {
  // With no encoding given, TextToBytes uses ASCII, so é becomes '?'.
  EXPECT_EQ(TextToBytes(u"GET \u00E9"), B({'G', 'E', 'T', ' ', '?'}));
  EXPECT_EQ(TextToBytes(u"\u00E9", TextEncodingOfKind(ekUTF8)), B({0xC3, 0xA9}));
  // The count comes before the 1-based index. 3 characters from position 2 give "bcd", and -1
  // takes the rest from position 5. Position 4 of "abc", or position 0, gives nothing.
  EXPECT_EQ(TextToBytes(u"abcdef", 3, 2), B({'b', 'c', 'd'}));
  EXPECT_EQ(TextToBytes(u"abcdef", -1, 5), B({'e', 'f'}));
  EXPECT_TRUE(TextToBytes(u"abc", -1, 4).empty());
  EXPECT_TRUE(TextToBytes(u"abc", 2, 0).empty());
  EXPECT_EQ(TextToBytes(u'x'), B({'x'}));
  const TIdBytes LBytes = B({'a', 'b', 0xFF, 'c'});
  // For bytes, the 0-based index comes first and the length is clipped to what remains. Index 3
  // with length 10 yields the one byte left, and index 4 or -1 yields empty text.
  EXPECT_EQ(BytesToText(LBytes), u"ab\uFFFDc");
  EXPECT_EQ(BytesToText(LBytes, 1, 2), u"b\uFFFD");
  EXPECT_EQ(BytesToText(LBytes, 3, 10), u"c");
  EXPECT_EQ(BytesToText(LBytes, 4), u"");
  EXPECT_EQ(BytesToText(LBytes, -1), u"");

  // ClippedLength takes the length and then the index. For "abc" at 1-based index 2, both -1 and 5
  // clip to the 2 remaining characters. For the 4 bytes at 0-based index 1 the rest is 3, and an
  // index past the end gives 0.
  EXPECT_EQ(ClippedLength(u"abc", -1, 2), 2);
  EXPECT_EQ(ClippedLength(u"abc", 1, 2), 1);
  EXPECT_EQ(ClippedLength(u"abc", 5, 2), 2);
  EXPECT_EQ(ClippedLength(LBytes, -1, 1), 3);
  EXPECT_EQ(ClippedLength(LBytes, 0, 1), 0);
  EXPECT_EQ(ClippedLength(LBytes, -1, 9), 0);
}

TEST(IdGlobalTest, ByteArrayEditing) {
  const TIdBytes LSrc = B({1, 2, 3, 4, 5});
  // The arguments are the count and then a 0-based index: 2 bytes from index 1 give 2 and 3.
  EXPECT_EQ(CopyBytesRange(LSrc, 2, 1), B({2, 3}));
  EXPECT_EQ(CopyBytesRange(LSrc, -1, 3), B({4, 5}));
  TIdBytes v = B({9});
  // With no count, AddBytes appends everything from index 3, here the 4 and 5.
  AddBytes(v, LSrc, 3);
  AddByte(v, 7);
  EXPECT_EQ(v, B({9, 4, 5, 7}));
  // Appending a range of v to v itself must still copy 4 and 5 correctly, even if growing the
  // vector moves its storage.
  AddBytes(v, v, 1, 2);
  EXPECT_EQ(v, B({9, 4, 5, 7, 4, 5}));
  TIdBytes LOverlap = LSrc;
  // This overlapping copy of 4 bytes from index 0 to index 1 behaves as if it went through a
  // temporary. A forward byte-by-byte copy would give 1 1 1 1 1.
  CopyIntoBytes(LOverlap, 0, LOverlap, 1, 4);
  EXPECT_EQ(LOverlap, B({1, 1, 2, 3, 4}));

  // Only the size and the round trip are checked, not the byte order of the stored value.
  const TIdBytes LValue = ValueToBytes(std::uint32_t{0x01020304});
  EXPECT_EQ(LValue.size(), 4u);
  EXPECT_EQ(BytesToValue<std::uint32_t>(LValue), 0x01020304u);
  // The optional argument is a 0-based offset, so reading starts at byte 1.
  EXPECT_EQ(BytesToValue<std::uint16_t>(B({0, 0x34, 0x12}), 1), 0x1234);
  // Takes the four bytes from offset 1 and writes them in decimal, separated by dots.
  EXPECT_EQ(BytesToIPv4Text(B({0, 192, 168, 0, 10}), 1), u"192.168.0.10");
}

// ---- Search, comparison, splitting -------------------------------------------------------

TEST(IdGlobalTest, SplitOffConsumesTokens) {
  // Returns the text before the first delimiter and removes that text and the delimiter from the
  // line. With no delimiter left, the whole rest is returned and the line becomes empty.
  String LLine = u"GET /index.html HTTP/1.1";
  EXPECT_EQ(SplitOff(LLine, u" "), u"GET");
  EXPECT_EQ(LLine, u"/index.html HTTP/1.1");
  EXPECT_EQ(SplitOff(LLine, u" "), u"/index.html");
  EXPECT_EQ(SplitOff(LLine, u" "), u"HTTP/1.1");
  EXPECT_EQ(LLine, u"");
  EXPECT_EQ(SplitOff(LLine, u" "), u"");

  String LCookie = u"Name=Value; PATH=/";
  // The last argument selects a case-sensitive search. With false, "; path=" matches "; PATH=".
  // With true nothing matches, so the whole line is returned.
  EXPECT_EQ(SplitOff(LCookie, u"; path=", true, false), u"Name=Value");
  EXPECT_EQ(LCookie, u"/");
  LCookie = u"Name=Value; PATH=/";
  EXPECT_EQ(SplitOff(LCookie, u"; path=", true, true), u"Name=Value; PATH=/");
  String LKeep = u"a:b";
  // With the third argument false, the source string is left unchanged.
  EXPECT_EQ(SplitOff(LKeep, u":", false), u"a");
  EXPECT_EQ(LKeep, u"a:b");
  String LMulti = u"a\r\n\r\nbody";
  // A multi-character delimiter is removed whole, so what remains starts at the body.
  EXPECT_EQ(SplitOff(LMulti, u"\r\n\r\n"), u"a");
  EXPECT_EQ(LMulti, u"body");
}

TEST(IdGlobalTest, SearchAndCaseInsensitiveComparison) {
  // FindText returns a 1-based position, or 0 when the text is absent. "lo" first appears at
  // position 4.
  EXPECT_EQ(FindText(u"lo", u"hello lo"), 4);
  EXPECT_EQ(FindText(u"x", u"hello"), 0);
  EXPECT_EQ(FindTextFrom(u"lo", u"hello lo", 5), 7);
  // A start of 0 searches from the beginning. A start of 8 leaves only "o", so nothing is found,
  // and an empty needle never matches.
  EXPECT_EQ(FindTextFrom(u"lo", u"hello lo", 0), 4);
  EXPECT_EQ(FindTextFrom(u"lo", u"hello lo", 8), 0);
  EXPECT_EQ(FindTextFrom(u"", u"hello", 1), 0);

  EXPECT_TRUE(TextEqualsNoCase(u"Content-Length", u"content-LENGTH"));
  // Case folding goes beyond ASCII and covers Cyrillic as well.
  EXPECT_TRUE(TextEqualsNoCase(u"\u0416", u"\u0436"));
  EXPECT_FALSE(TextEqualsNoCase(u"ab", u"abc"));
  // The prefix and suffix checks ignore case. An empty prefix always matches, and a prefix longer
  // than the text never does.
  EXPECT_TRUE(TextHasPrefix(u"0X1F", u"0x"));
  EXPECT_TRUE(TextHasPrefix(u"a", u""));
  EXPECT_FALSE(TextHasPrefix(u"a", u"ab"));
  EXPECT_TRUE(TextHasSuffix(u"index.HTML", u".html"));
  EXPECT_FALSE(TextHasSuffix(u"ml", u".html"));

  // Returns a 0-based index, or -1 when absent. The match is case-sensitive unless the third
  // argument is false.
  EXPECT_EQ(IndexInTextArray(u"POST", {u"GET", u"POST"}), 1);
  EXPECT_EQ(IndexInTextArray(u"post", {u"GET", u"POST"}), -1);
  EXPECT_EQ(IndexInTextArray(u"post", {u"GET", u"POST"}, false), 1);
  const std::vector<String> LMethods{u"HEAD", u"PUT"};
  EXPECT_EQ(IndexInTextArray(u"put", LMethods, false), 1);

  // Positions are 1-based: position 2 is ';'. Position 4 lies past the end and gives false instead
  // of an error.
  EXPECT_TRUE(CharAtIsOneOf(u"a;b", 2, u",;"));
  EXPECT_FALSE(CharAtIsOneOf(u"a;b", 4, u",;"));
  EXPECT_TRUE(CharAtIs(u"a;b", 3, u'b'));
  try {
    // Position 0 raises an EIdException instead of returning false.
    CharAtIs(u"a", 0, u'a');
    FAIL();
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), u"Invalid ACharPos");
  }
}

TEST(IdGlobalTest, NameValueListLookup) {
  TStringList LList;
  LList.Add(u"Host=example");
  LList.Add(u"Accept=*/*");
  LList.Add(u"plain");
  // Only the part before '=' is compared as the name, and the third argument selects case
  // sensitivity. ValueAt returns the part after '='.
  EXPECT_EQ(IndexOfNameCased(LList, u"accept", false), 1);
  EXPECT_EQ(IndexOfNameCased(LList, u"accept", true), -1);
  EXPECT_EQ(IndexOfNameCased(LList, u"Accept", true), 1);
  EXPECT_EQ(ValueAt(LList, 1), u"*/*");
}

// ---- Conversions ----------------------------------------------------------------------------

TEST(IdGlobalTest, TextToIntNeverWraps) {
  // As32 is int64 so that every expected TextToInt result fits in one table; -1 is the default
  // returned on failure. A sign after '$' is refused, and 2147483648 is too big for 32 bits, so it
  // yields the default instead of wrapping.
  const struct {
    const char16_t* Text;
    std::int64_t As32;  // with default -1
    std::int64_t As64;
  } LCases[] = {
      {u" 42 ", 42, 42},
      {u"-17", -17, -17},
      {u"$1F", 31, 31},
      {u"0x1f", 31, 31},
      {u"-$10", -16, -16},
      {u"$-10", -1, -1},
      {u"2147483647", 2147483647, 2147483647},
      {u"2147483648", -1, 2147483648LL},
      {u"-2147483648", -2147483648LL, -2147483648LL},
      {u"$FFFFFFFF", -1, 0xFFFFFFFFLL},
      {u"9223372036854775808", -1, -1},
      {u"$8000000000000000", -1, -1},
      {u"", -1, -1},
      {u"12a", -1, -1},
      {u"+", -1, -1},
  };
  for (const auto& c : LCases) {
    EXPECT_EQ(TextToInt(c.Text, -1), c.As32) << StringToUtf8(c.Text);
    EXPECT_EQ(TextToInt64(c.Text, -1), c.As64) << StringToUtf8(c.Text);
  }
  // Without a default, bad or overflowing text raises EConvertError.
  EXPECT_EQ(TextToInt(u"7"), 7);
  EXPECT_THROW(TextToInt(u"x"), EConvertError);
  EXPECT_THROW(TextToInt64(u"99999999999999999999"), EConvertError);

  // A leading sign or a '$' hex prefix still counts as a number.
  EXPECT_TRUE(IsDecimalNumber(u"-3600"));
  EXPECT_TRUE(IsDecimalNumber(u"$10"));
  EXPECT_FALSE(IsDecimalNumber(u"Thu, 01 Jan 1970"));
  // With -1 as the length and 1-based index 2, "123" is checked. A start past the end gives false,
  // so an empty range is not all digits.
  EXPECT_TRUE(IsDigitsOnly(u"a123", -1, 2));
  EXPECT_FALSE(IsDigitsOnly(u"a123"));
  EXPECT_FALSE(IsDigitsOnly(u"123", -1, 4));
  // 7*64 + 5*8 + 5 = 448 + 40 + 5 = 493.
  EXPECT_EQ(OctalTextToInt64(u"755"), 493);
}

TEST(IdGlobalTest, EditingAndInvariantFormatting) {
  // Replacement runs left to right without overlap, so "aaa" gives "ba". An empty pattern leaves
  // the text unchanged.
  EXPECT_EQ(ReplaceEvery(u"a-b-c", u"-", u"--"), u"a--b--c");
  EXPECT_EQ(ReplaceEvery(u"aaa", u"aa", u"b"), u"ba");
  EXPECT_EQ(ReplaceFirst(u"a-b-c", u"-", u"+"), u"a+b-c");
  EXPECT_EQ(ReplaceEvery(u"abc", u"", u"x"), u"abc");
  EXPECT_EQ(LowerText(u"TEXT/HTML"), u"text/html");
  String s = u"abcdef";
  // Deletes 3 characters from 1-based index 2, which removes "bcd".
  DeleteChars(s, 2, 3);
  EXPECT_EQ(s, u"aef");
  // %.3d pads 7 to "007", and %0.2f writes 1.50 with '.' as the decimal point.
  EXPECT_EQ(FormatInvariant(u"%s=%.3d %0.2f", {u"n", 7, 1.5}), u"n=007 1.50");
}

// ---- Streams ---------------------------------------------------------------------------------

TEST(IdGlobalTest, StreamTextAndBytesAtThePosition) {
  TMemoryStream LStream;
  // é takes two bytes in UTF-8, so this writes 6 bytes. The next call writes 2 characters from
  // 1-based position 3, "cd", and the empty text adds nothing, for 8 in all.
  WriteTextToStream(LStream, u"h\u00E9llo", TextEncodingOfKind(ekUTF8));
  WriteTextToStream(LStream, u"abcdef", 2, 3);
  WriteTextToStream(LStream, u"");
  EXPECT_EQ(LStream.Size(), 8);
  LStream.SetPosition(0);
  // Reading 3 bytes as UTF-8 gives "h" plus the two bytes of é, and leaves 5 bytes after the
  // position.
  EXPECT_EQ(ReadTextFromStream(LStream, 3, TextEncodingOfKind(ekUTF8)), u"h\u00E9");
  EXPECT_EQ(ClippedLength(LStream), 5);
  // With a limit, the result is the smaller of the limit and the bytes remaining.
  EXPECT_EQ(ClippedLength(LStream, 2), 2);
  // With no count, the read takes the rest of the stream and decodes it as ASCII.
  EXPECT_EQ(ReadTextFromStream(LStream), u"llocd");
  EXPECT_EQ(ReadTextFromStream(LStream), u"");

  // Writes 2 bytes from index 1, that is 2 and 3, at the end position 8, and returns the count
  // written.
  EXPECT_EQ(WriteBytesToStream(LStream, B({1, 2, 3, 4}), 2, 1), 2);
  LStream.SetPosition(8);
  TIdBytes LTarget = B({9});
  // Reads everything left, 2 bytes, into the target starting at index 1, after the existing 9.
  EXPECT_EQ(ReadBytesFromStream(LStream, LTarget, -1, 1), 2);
  EXPECT_EQ(LTarget, B({9, 2, 3}));
}

TEST(IdGlobalTest, FileTimestampIsTheLocalModificationTime) {
  // A file that cannot be found yields 0.
  EXPECT_EQ(FileTimestamp(u"/nonexistent/lanvex-file"), 0);
  // The process id keeps the path apart from concurrent runs.
  const String LPath = u"/tmp/lanvex-timestamp-" + IntToStr(getpid());
  { TFileStream LFile(LPath, fmCreate); }
  struct stat LSt {};
  ASSERT_EQ(stat(StringToUtf8(LPath).c_str(), &LSt), 0);
  const TDateTime LExpected = UTCTimeToLocal(UnixToDateTime(LSt.st_mtim.tv_sec));
  // TDateTime counts in days, so 1.0 / 86400 is one second. The timestamp is the UTC modification
  // time shifted to local time.
  EXPECT_NEAR(FileTimestamp(LPath), LExpected, 1.0 / 86400);
  EXPECT_NEAR(FileTimestamp(LPath), Now(), 60.0 / 86400);
  std::remove(StringToUtf8(LPath).c_str());
}

// ---- Time and threads ----------------------------------------------------------------------

TEST(IdGlobalTest, TicksSinceHandlesWrapAndMeasuresElapsedTime) {
  EXPECT_EQ(TicksBetween(100, 110), 10u);
  // From the maximum minus 4 it takes 4 ticks to reach the maximum, one more to wrap to 0, then 5:
  // 10 in all.
  EXPECT_EQ(TicksBetween(~std::uint64_t{0} - 4, 5), 10u);
  const std::uint64_t LStart = TickCount64();
  SleepMs(20);
  // After sleeping 20 ms at least 20 ticks have passed, so ticks are milliseconds here.
  EXPECT_GE(TicksSince(LStart), 20u);
  EXPECT_GE(TickCount64(), LStart);
}

TEST(IdGlobalTest, MainThreadIsTheProgramStartThread) {
  // The thread that runs the test body counts as the main thread.
  EXPECT_TRUE(IsMainThread());
  EXPECT_TRUE(IsThreadCurrent(std::this_thread::get_id()));
  bool LWorkerIsMain = true;
  std::thread LWorker([&] {
    LWorkerIsMain = IsMainThread();
    // Naming a worker with a long name must not disturb the thread.
    NameThreadForDebugger(u"lanvex-a-long-thread-name");
  });
  LWorker.join();
  EXPECT_FALSE(LWorkerIsMain);
}

// ---- Addresses -----------------------------------------------------------------------------

TEST(IdGlobalTest, ParseIPv4LooseFormsAndRejects) {
  const struct {
    const char16_t* Text;
    bool Err;
    std::uint32_t Value;
  } LCases[] = {
      {u"127.0.0.1", false, 0x7F000001},
      {u"127.1", false, 0x7F000001},
      {u"0x7F.0.0.01", false, 0x7F000001},
      {u"3232235777", false, 0xC0A80101},
      {u"192.168.257", false, 0xC0A80101},
      {u"010.0X0a.0.0", false, 0x080A0000},
      {u"255.255.255.255", false, 0xFFFFFFFF},
      {u"4294967295", false, 0xFFFFFFFF},
      {u"", false, 0},
      {u"1.2.3.x", true, 0},
      {u"256.1.1.1", true, 0},
      {u"1.2.3.256", true, 0},
      {u"1.16777216", true, 0},
      {u"4294967296", true, 0},
      {u"1.2.3.4.5", true, 0},
      {u"1..2", true, 0},
      {u"08.1.1.1", true, 0},
      {u"0x.1.1.1", true, 0},
  };
  for (const auto& c : LCases) {
    // LErr starts opposite to the expected result, which proves that ParseIPv4 sets it in both
    // cases.
    bool LErr = !c.Err;
    const std::uint32_t v = ParseIPv4(c.Text, LErr);
    EXPECT_EQ(LErr, c.Err) << StringToUtf8(c.Text);
    if (!c.Err) {
      EXPECT_EQ(v, c.Value) << StringToUtf8(c.Text);
    }
  }
}

// Groups are written in upper-case hex without leading zeros. An embedded IPv4 tail becomes two
// four-digit groups, for example C0A8:0101. A rejected address gives empty text.
TEST(IdGlobalTest, ExpandIPv6TextCanonicalFormsAndRejects) {
  const struct {
    const char16_t* Text;
    const char16_t* Expanded;
  } LCases[] = {
      {u"::1", u"0:0:0:0:0:0:0:1"},
      {u"::", u"0:0:0:0:0:0:0:0"},
      {u"1::", u"1:0:0:0:0:0:0:0"},
      {u"FE80::1:2", u"FE80:0:0:0:0:0:1:2"},
      {u"fe80:0000:0:0:0:0:00ab:1", u"FE80:0:0:0:0:0:AB:1"},
      {u"::ffff:192.168.1.1", u"0:0:0:0:0:FFFF:C0A8:0101"},
      {u"1:2:3:4:5:6:1.2.3.4", u"1:2:3:4:5:6:0102:0304"},
      {u"1:2:3:4:5::7:8", u"1:2:3:4:5:0:7:8"},
      {u"", u""},
      {u"1::2::3", u""},
      {u"1:2:3:4:5:6:7:8:9", u""},
      {u"::1.2.3", u""},
      {u"::1.2.3.256", u""},
      {u"1:2:3", u""},
      {u"1:2:3:4:5:6:7", u""},
      {u"1:2:1.2.3.4", u""},
      {u"12345::1", u""},
      {u"::g", u""},
      {u"1.2.3.4:1::", u""},
      {u":1", u""},
      {u"::ffff:1a.2.3.4", u""},
  };
  // "::" may stand for a single group, may appear only once, and an IPv4 part must be last with
  // four decimal parts. A group longer than 4 hex digits, or a lone leading ':', is rejected.
  for (const auto& c : LCases)
    EXPECT_EQ(ExpandIPv6Text(c.Text), String(c.Expanded)) << StringToUtf8(c.Text);
}

TEST(IdGlobalTest, ParseIPv6IntoGroupsAndBackToText) {
  TIdIPv6Address a{};
  bool LErr = true;
  ParseIPv6(u"::1", a, LErr);
  EXPECT_FALSE(LErr);
  // IPv6ToText writes all eight groups as four-digit hex.
  EXPECT_EQ(IPv6ToText(a), u"0000:0000:0000:0000:0000:0000:0000:0001");
  ParseIPv6(u"2001:db8::ffff:10.0.0.1", a, LErr);
  EXPECT_FALSE(LErr);
  EXPECT_EQ((TIdIPv6Address{0x2001, 0xDB8, 0, 0, 0, 0xFFFF, 0x0A00, 0x0001}), a);
  ParseIPv6(u"1:2:3", a, LErr);
  EXPECT_TRUE(LErr);
  try {
    // The raising form puts the rejected text in its message.
    ParseIPv6OrRaise(u"1::2::3", a);
    FAIL();
  } catch (const EIdInvalidIPv6Address& e) {
    EXPECT_EQ(e.Message(), u"1::2::3 is not a valid IPv6 address");
  }
  // 17 bytes leave 16 after offset 1. Group 7 must match BytesToValue at offset 15, so the groups
  // use the same byte order as BytesToValue.
  TIdBytes LRaw(17, 0);
  LRaw[16] = 1;
  BytesToIPv6Groups(LRaw, a, 1);
  EXPECT_EQ(a[7], BytesToValue<std::uint16_t>(LRaw, 15));
}

}  // namespace
}  // namespace lanvex
