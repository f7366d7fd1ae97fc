/*
 * Tests the general helpers with boundary inputs and exact expected outputs: text encodings,
 * text-to-byte conversion with range clipping, byte array editing, search, splitting and
 * comparison, number parsing, stream reads and writes, file timestamps, tick counters, main-thread
 * detection and IPv4/IPv6 parsing. Text positions in these helpers count from 1 and byte positions
 * from 0, which the range tests show case by case. Shared encodings are single instances per kind,
 * and the tests compare them by pointer.
 */
#include "io/IdGlobal.h"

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

// Narrows each int to one byte.
TIdBytes B(std::initializer_list<int> AValues) {
  TIdBytes r;
  for (int v : AValues) r.push_back(static_cast<std::uint8_t>(v));
  return r;
}

// ---- Encodings ---------------------------------------------------------------------------

TEST(IdGlobalEncodingTest, SingleByteEncodingsReplaceWhatTheyCannotHold) {
  const auto ascii = TextEncodingOfKind(ekASCII);
  // ASCII writes 63 ('?') for é; when decoding, bytes above 0x7F become U+FFFD while 0x7F itself
  // is kept.
  EXPECT_EQ(ascii->GetBytes(u"\u00E9"), B({63}));
  EXPECT_EQ(ascii->GetString(B({0xE9, 0x7F, 'A'})), u"\uFFFD\u007FA");
  const auto bit8 = TextEncodingOfKind(ek8Bit);
  // 8-bit maps each byte to the code point of the same value; U+0100 does not fit and becomes 63.
  EXPECT_EQ(bit8->GetString(B({0xE9})), u"\u00E9");
  EXPECT_EQ(bit8->GetBytes(u"\u0100\u00FF"), B({63, 0xFF}));
  for (const auto& e : {ascii, bit8}) {
    EXPECT_TRUE(e->GetIsSingleByte());
    // Single-byte encodings need at most one byte per char.
    EXPECT_EQ(e->GetMaxByteCount(2), 2);
  }
}

TEST(IdGlobalEncodingTest, DefaultIsSharedAsciiInstance) {
  const auto a = TextEncodingOfKind(ekDefault);
  // ekDefault returns the same shared object as ekASCII.
  EXPECT_EQ(a, TextEncodingOfKind(ekASCII));
  EXPECT_NE(dynamic_cast<TIdASCIIEncoding*>(a.get()), nullptr);
  IIdTextEncodingPtr e;
  // EnsureTextEncoding fills a null pointer with the default, and it keeps an already set pointer
  // even when a different kind is passed.
  EnsureTextEncoding(e);
  EXPECT_EQ(e, a);
  const auto utf8 = TextEncodingOfKind(ekUTF8);
  EnsureTextEncoding(e = utf8, ekASCII);
  EXPECT_EQ(e, utf8);
  EXPECT_EQ(&EncodingOrDefault(nullptr), a.get());
  // An unknown kind value, here 42, yields a TIdMBCSEncoding.
  EXPECT_NE(dynamic_cast<TIdMBCSEncoding*>(TextEncodingOfKind(TIdTextEncodingKind(42)).get()),
            nullptr);
}

// Eight threads race for the first UTF-16BE instance, and all of them must see the same pointer.
TEST(IdGlobalEncodingTest, SharedInstancesArePublishedOnceUnderRacingThreads) {
  constexpr std::size_t Threads = 8;
  std::vector<IIdTextEncoding*> seen(Threads);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < Threads; ++i)
    threads.emplace_back([&, i] { seen[i] = TextEncodingOfKind(ekUTF16BE).get(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(IdGlobalEncodingTest, Utf16ByteOrderPreambleAndOddLength) {
  const auto le = TextEncodingOfKind(ekUTF16LE);
  const auto be = TextEncodingOfKind(ekUTF16BE);
  EXPECT_EQ(le->GetBytes(u"A\u20AC"), B({0x41, 0, 0xAC, 0x20}));
  EXPECT_EQ(be->GetBytes(u"A\u20AC"), B({0, 0x41, 0x20, 0xAC}));
  // A trailing odd byte (0x42) is dropped: 3 bytes decode to just "A".
  EXPECT_EQ(le->GetString(B({0x41, 0, 0x42})), u"A");
  // The big-endian surrogate pair D83D DE00 decodes to the single code point U+1F600.
  EXPECT_EQ(be->GetString(B({0xD8, 0x3D, 0xDE, 0x00})), u"\U0001F600");
  EXPECT_EQ(le->GetPreamble(), B({0xFF, 0xFE}));
  EXPECT_EQ(be->GetPreamble(), B({0xFE, 0xFF}));
  // The worst-case bounds are generous: 2 chars may need 6 bytes, and 3 bytes may yield 3 chars.
  EXPECT_EQ(le->GetMaxByteCount(2), 6);
  EXPECT_EQ(le->GetMaxCharCount(3), 3);
}

struct Utf8Case {
  const char* Name;
  TIdBytes Bytes;
  String Text;
};

TEST(IdGlobalEncodingTest, Utf8DecodesEachMaximalIllFormedSubsequenceToOneReplacement) {
  // A truncated but otherwise valid prefix becomes one U+FFFD. Overlong, surrogate and above-range
  // forms give one U+FFFD per byte, because their second byte is already out of range for that
  // lead. In "lead then lead", the first E2 alone is replaced and decoding restarts at the second
  // E2.
  const Utf8Case cases[] = {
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
  const auto utf8 = TextEncodingOfKind(ekUTF8);
  for (const auto& c : cases) {
    EXPECT_EQ(utf8->GetString(c.Bytes), c.Text) << c.Name;
    // GetCharCount must agree with the UTF-16 length of the decoded text, replacements included.
    EXPECT_EQ(utf8->GetCharCount(c.Bytes), static_cast<int>(c.Text.size())) << c.Name;
  }
}

// Builds every scalar value in UTF-16, skipping the surrogate range. For U+1F600: 0x1F600 -
// 0x10000 = 0xF600, so the high unit is 0xD800 + 0x3D = D83D and the low unit is 0xDC00 + 0x200 =
// DE00.
TEST(IdGlobalEncodingTest, Utf8RoundTripsEveryCodePoint) {
  const auto utf8 = TextEncodingOfKind(ekUTF8);
  String all;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp >= 0x10000) {
      all += static_cast<Char>(0xD800 + ((cp - 0x10000) >> 10));
      all += static_cast<Char>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      all += static_cast<Char>(cp);
    }
  }
  const TIdBytes bytes = utf8->GetBytes(all);
  // The count from GetByteCount must match the real encoded size.
  EXPECT_EQ(static_cast<int>(bytes.size()), utf8->GetByteCount(all));
  EXPECT_EQ(utf8->GetString(bytes), all);
  // A lone surrogate of either kind encodes as U+FFFD.
  EXPECT_EQ(utf8->GetBytes(u"\xD800x\xDC00"), B({0xEF, 0xBF, 0xBD, 'x', 0xEF, 0xBF, 0xBD}));
  EXPECT_EQ(utf8->GetMaxByteCount(2), 9);
  EXPECT_EQ(utf8->GetPreamble(), B({0xEF, 0xBB, 0xBF}));
}

// Non-direct characters go into base64 runs between '+' and '-'. A literal '+' is written as "+-",
// and a supplementary character is encoded as its surrogate pair inside one run.
TEST(IdGlobalEncodingTest, Utf7EncodesShiftedRunsAndRoundTrips) {
  const auto utf7 = TextEncodingOfKind(ekUTF7);
  const struct {
    String Text;
    const char* Bytes;
  } cases[] = {
      {u"Hi Mom -\u263A-!", "Hi Mom -+Jjo--!"},
      {u"A\u2262\u0391.", "A+ImIDkQ-."},
      {u"1 + 1", "1 +- 1"},
      {u"\U0001F600", "+2D3eAA-"},
  };
  for (const auto& c : cases) {
    const TIdBytes expected(c.Bytes, c.Bytes + std::strlen(c.Bytes));
    EXPECT_EQ(utf7->GetBytes(c.Text), expected) << c.Bytes;
    EXPECT_EQ(utf7->GetString(expected), c.Text) << c.Bytes;
  }
  // An implicit end of the shifted run, and a byte that is not 7-bit.
  EXPECT_EQ(utf7->GetString(B({'+', 'A', 'G', 'E', '.', 0xC0})), u"a.\uFFFD");
}

TEST(IdGlobalEncodingTest, CodePagesConvertThroughTheConverterAndReplaceWithQuestionMark) {
  const auto cp1251 = TextEncodingOfCodePage(1251);
  // Each request for 1251 returns a new object, while 65001 returns a shared one and 20127 maps to
  // the shared ASCII instance.
  EXPECT_NE(cp1251, TextEncodingOfCodePage(1251));
  EXPECT_EQ(TextEncodingOfCodePage(65001), TextEncodingOfCodePage(65001));
  EXPECT_EQ(TextEncodingOfCodePage(20127), TextEncodingOfKind(ekASCII));
  EXPECT_EQ(cp1251->GetBytes(u"\u041F\u0440\u0438\u0432\u0435\u0442"),
            B({0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2}));
  EXPECT_EQ(cp1251->GetString(B({0xCF, 0xF0, 0xE8})), u"\u041F\u0440\u0438");
  EXPECT_TRUE(cp1251->GetIsSingleByte());
  // One "?" per character without a mapping, a surrogate pair being one character.
  EXPECT_EQ(cp1251->GetBytes(u"a\u4E2D\U0001F600b"), B({'a', '?', '?', 'b'}));
  EXPECT_EQ(cp1251->GetByteCount(u"a\u4E2D\U0001F600b"), 4);

  const auto sjis = TextEncodingOfCodePage(932);
  EXPECT_FALSE(sjis->GetIsSingleByte());
  // Shift-JIS writes two bytes for U+3042, and a lone trailing lead byte 0x82 decodes to U+FFFD.
  EXPECT_EQ(sjis->GetBytes(u"\u3042"), B({0x82, 0xA0}));
  EXPECT_EQ(sjis->GetString(B({0x82, 0xA0, 'x', 0x82})), u"\u3042x\uFFFD");

  const auto latin1 = TextEncodingOfCodePage(28591);
  const String long_text(1000, u'\u00E9');
  // 1000 chars take exactly 1000 bytes and survive the round trip unchanged.
  EXPECT_EQ(latin1->GetByteCount(long_text), 1000);
  EXPECT_EQ(latin1->GetString(latin1->GetBytes(long_text)), long_text);
  // Converted without a converter: every byte is its own code point, and above U+00FF one "?"
  // per character, a surrogate pair being one and a lone surrogate one as well.
  TIdBytes all_bytes(256);
  String all_chars;
  for (std::size_t i = 0; i < 256; ++i) {
    all_bytes[i] = static_cast<std::uint8_t>(i);
    all_chars.push_back(static_cast<Char>(i));
  }
  EXPECT_EQ(latin1->GetString(all_bytes), all_chars);
  EXPECT_EQ(latin1->GetBytes(all_chars), all_bytes);
  String beyond = u"a\u0100\U0001F600";
  beyond.push_back(static_cast<Char>(0xD800));
  beyond += u"b";
  EXPECT_EQ(latin1->GetBytes(beyond), B({'a', '?', '?', '?', 'b'}));
  EXPECT_EQ(latin1->GetByteCount(beyond), 5);

  try {
    // An unknown code page fails in the constructor, and the message names the number.
    TIdMBCSEncoding bad(12345);
    FAIL() << "unknown code page accepted";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), u"Invalid codepage (12345)");
  }
  EXPECT_NO_THROW(TextEncodingOfKind(ekOSDefault)->GetBytes(u"abc"));
}

// Passes only when AOp throws an Exception other than EIdException with exactly AMessage.
// EIdException is caught first, so an argument error of that type fails the test instead of being
// matched by its message.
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
  const TIdWideChars chars{u'a', u'b'};
  const TIdBytes bytes = B({'a', 'b'});
  TIdBytes target(2);
  TIdWideChars charTarget(2);
  // For char arrays the index counts from 0, so index 2 of a 2-element array is out of bounds; on
  // the next line, index 1 plus count 2 runs past the end.
  ExpectArgError([&] { e->GetBytes(chars, 2, 0); }, u"Character index out of bounds (2)");
  ExpectArgError([&] { e->GetByteCount(chars, 1, 2); }, u"Invalid count (2)");
  // For strings the index counts from 1, so 0 is out of bounds; index 2 with count 2 runs past
  // "ab".
  ExpectArgError([&] { e->GetBytes(u"ab", 0, 1); }, u"Character index out of bounds (0)");
  ExpectArgError([&] { e->GetBytes(u"ab", 2, 2); }, u"Invalid count (2)");
  ExpectArgError([&] { e->GetString(bytes, 2, 0); }, u"Invalid destination index (2)");
  ExpectArgError([&] { e->GetChars(bytes, 1, 2); }, u"Invalid destination array");
  ExpectArgError([&] { e->GetBytes(nullptr, 1, target, 0); }, u"Invalid source array");
  ExpectArgError([&] { e->GetBytes(chars, 0, 2, target, 2); }, u"Invalid destination index (2)");
  // Writing 2 bytes at index 1 of a 2-byte target would overflow it.
  ExpectArgError([&] { e->GetBytes(chars, 0, 2, target, 1); }, u"Invalid destination array");
  TIdBytes none;
  ExpectArgError([&] { e->GetBytes(chars, 0, 2, none, 0); }, u"Invalid destination array");
  ExpectArgError([&] { e->GetChars(bytes, 0, 2, charTarget, 3); },
                 u"Invalid destination index (3)");
  ExpectArgError([&] { e->GetChars(bytes, 0, 2, charTarget, 1); }, u"Invalid destination array");
  ExpectArgError([&] { e->GetChars(bytes.data(), -1, charTarget, 0); }, u"Invalid count (-1)");

  // Count 0 inside the array, and a string index just past the end, are empty ranges.
  EXPECT_TRUE(e->GetBytes(u"ab", 3, 0).empty());
  EXPECT_EQ(e->GetString(bytes, 1, 0), u"");
  // Writes 'b' into index 1 and returns the count; target[0] keeps its 0.
  EXPECT_EQ(e->GetBytes(chars, 1, 1, target, 1), 1);
  EXPECT_EQ(target, B({0, 'b'}));
  EXPECT_EQ(e->GetChars(bytes, 0, 2, charTarget, 0), 2);
  EXPECT_EQ(charTarget, chars);
  EXPECT_TRUE(e->GetBytes(String()).empty());
  EXPECT_EQ(e->GetString(TIdBytes()), u"");
}

// ---- Text and bytes ----------------------------------------------------------------------

TEST(IdGlobalTest, TextAndBytesUseAsciiByDefaultAndClipRanges) {
  // The default encoding is ASCII, so é becomes '?'.
  EXPECT_EQ(TextToBytes(u"GET \u00E9"), B({'G', 'E', 'T', ' ', '?'}));
  EXPECT_EQ(TextToBytes(u"\u00E9", TextEncodingOfKind(ekUTF8)), B({0xC3, 0xA9}));
  // Arguments after the text are count, then 1-based index: 3 chars from index 2 give "bcd". A
  // count of -1 means up to the end, and an index just past the end gives empty text.
  EXPECT_EQ(TextToBytes(u"abcdef", 3, 2), B({'b', 'c', 'd'}));
  EXPECT_EQ(TextToBytes(u"abcdef", -1, 5), B({'e', 'f'}));
  EXPECT_TRUE(TextToBytes(u"abc", -1, 4).empty());
  // Index 0 lies before the 1-based start and yields empty bytes rather than an exception.
  EXPECT_TRUE(TextToBytes(u"abc", 2, 0).empty());
  EXPECT_EQ(TextToBytes(u'x'), B({'x'}));
  const TIdBytes bytes = B({'a', 'b', 0xFF, 'c'});
  EXPECT_EQ(BytesToText(bytes), u"ab\uFFFDc");
  // For bytes the index comes first and counts from 0: index 1, count 2 gives "b" and the
  // replacement for 0xFF. A count past the end is clipped, and an index at or past the end, or -1,
  // gives empty text.
  EXPECT_EQ(BytesToText(bytes, 1, 2), u"b\uFFFD");
  EXPECT_EQ(BytesToText(bytes, 3, 10), u"c");
  EXPECT_EQ(BytesToText(bytes, 4), u"");
  EXPECT_EQ(BytesToText(bytes, -1), u"");

  // ClippedLength(text, count, 1-based index): from index 2 of "abc", -1 gives 2 and 5 is clipped
  // to 2. For bytes the index counts from 0: index 1 of 4 bytes leaves 3, and index 9 leaves 0.
  EXPECT_EQ(ClippedLength(u"abc", -1, 2), 2);
  EXPECT_EQ(ClippedLength(u"abc", 1, 2), 1);
  EXPECT_EQ(ClippedLength(u"abc", 5, 2), 2);
  EXPECT_EQ(ClippedLength(bytes, -1, 1), 3);
  EXPECT_EQ(ClippedLength(bytes, 0, 1), 0);
  EXPECT_EQ(ClippedLength(bytes, -1, 9), 0);
}

TEST(IdGlobalTest, ByteArrayEditing) {
  const TIdBytes src = B({1, 2, 3, 4, 5});
  // CopyBytesRange takes count before index: 2 bytes from index 1 give {2, 3}.
  EXPECT_EQ(CopyBytesRange(src, 2, 1), B({2, 3}));
  EXPECT_EQ(CopyBytesRange(src, -1, 3), B({4, 5}));
  TIdBytes v = B({9});
  // AddBytes takes index before count: from index 3 to the end appends {4, 5}.
  AddBytes(v, src, 3);
  AddByte(v, 7);
  EXPECT_EQ(v, B({9, 4, 5, 7}));
  // Appending a part of v to v itself works: 2 bytes from index 1 add {4, 5}.
  AddBytes(v, v, 1, 2);
  EXPECT_EQ(v, B({9, 4, 5, 7, 4, 5}));
  TIdBytes overlap = src;
  // An overlapping copy of 4 bytes from index 0 to index 1 acts like memmove: the source is read
  // as it was before the copy.
  CopyIntoBytes(overlap, 0, overlap, 1, 4);
  EXPECT_EQ(overlap, B({1, 1, 2, 3, 4}));

  const TIdBytes value = ValueToBytes(std::uint32_t{0x01020304});
  EXPECT_EQ(value.size(), 4u);
  EXPECT_EQ(BytesToValue<std::uint32_t>(value), 0x01020304u);
  // Reads from byte index 1: the bytes 0x34, 0x12 give 0x1234.
  EXPECT_EQ(BytesToValue<std::uint16_t>(B({0, 0x34, 0x12}), 1), 0x1234);
  EXPECT_EQ(BytesToIPv4Text(B({0, 192, 168, 0, 10}), 1), u"192.168.0.10");
}

// ---- Search, comparison, splitting -------------------------------------------------------

TEST(IdGlobalTest, SplitOffConsumesTokens) {
  String line = u"GET /index.html HTTP/1.1";
  // SplitOff removes the token and its delimiter from the front. When no delimiter is left it
  // returns the whole rest and empties the string, and on empty text it returns empty text.
  EXPECT_EQ(SplitOff(line, u" "), u"GET");
  EXPECT_EQ(line, u"/index.html HTTP/1.1");
  EXPECT_EQ(SplitOff(line, u" "), u"/index.html");
  EXPECT_EQ(SplitOff(line, u" "), u"HTTP/1.1");
  EXPECT_EQ(line, u"");
  EXPECT_EQ(SplitOff(line, u" "), u"");

  String cookie = u"Name=Value; PATH=/";
  // With the last argument false the delimiter matches "; PATH=" regardless of case; with true it
  // does not match, so the whole text comes back.
  EXPECT_EQ(SplitOff(cookie, u"; path=", true, false), u"Name=Value");
  EXPECT_EQ(cookie, u"/");
  cookie = u"Name=Value; PATH=/";
  EXPECT_EQ(SplitOff(cookie, u"; path=", true, true), u"Name=Value; PATH=/");
  String keep = u"a:b";
  // With the third argument false the token is returned but the source is left untouched.
  EXPECT_EQ(SplitOff(keep, u":", false), u"a");
  EXPECT_EQ(keep, u"a:b");
  String multi = u"a\r\n\r\nbody";
  EXPECT_EQ(SplitOff(multi, u"\r\n\r\n"), u"a");
  EXPECT_EQ(multi, u"body");
}

TEST(IdGlobalTest, SearchAndCaseInsensitiveComparison) {
  // Positions count from 1, and 0 means not found. In "hello lo", "lo" starts at 4 and 7. Starting
  // at 5 finds 7, starting at 0 searches from the beginning, and starting at 8 leaves only "o". An
  // empty needle is never found.
  EXPECT_EQ(FindText(u"lo", u"hello lo"), 4);
  EXPECT_EQ(FindText(u"x", u"hello"), 0);
  EXPECT_EQ(FindTextFrom(u"lo", u"hello lo", 5), 7);
  EXPECT_EQ(FindTextFrom(u"lo", u"hello lo", 0), 4);
  EXPECT_EQ(FindTextFrom(u"lo", u"hello lo", 8), 0);
  EXPECT_EQ(FindTextFrom(u"", u"hello", 1), 0);

  EXPECT_TRUE(TextEqualsNoCase(u"Content-Length", u"content-LENGTH"));
  // Case folding also covers non-ASCII letters such as U+0416 and U+0436.
  EXPECT_TRUE(TextEqualsNoCase(u"\u0416", u"\u0436"));
  EXPECT_FALSE(TextEqualsNoCase(u"ab", u"abc"));
  // Prefix and suffix checks ignore case; an empty prefix always matches, and a prefix longer than
  // the text never does.
  EXPECT_TRUE(TextHasPrefix(u"0X1F", u"0x"));
  EXPECT_TRUE(TextHasPrefix(u"a", u""));
  EXPECT_FALSE(TextHasPrefix(u"a", u"ab"));
  EXPECT_TRUE(TextHasSuffix(u"index.HTML", u".html"));
  EXPECT_FALSE(TextHasSuffix(u"ml", u".html"));

  // Indexes count from 0 and matching is case-sensitive unless the last argument is false.
  EXPECT_EQ(IndexInTextArray(u"POST", {u"GET", u"POST"}), 1);
  EXPECT_EQ(IndexInTextArray(u"post", {u"GET", u"POST"}), -1);
  EXPECT_EQ(IndexInTextArray(u"post", {u"GET", u"POST"}, false), 1);
  const std::vector<String> methods{u"HEAD", u"PUT"};
  EXPECT_EQ(IndexInTextArray(u"put", methods, false), 1);

  // Positions count from 1. Position 4 past "a;b" gives false, while position 0 throws.
  EXPECT_TRUE(CharAtIsOneOf(u"a;b", 2, u",;"));
  EXPECT_FALSE(CharAtIsOneOf(u"a;b", 4, u",;"));
  EXPECT_TRUE(CharAtIs(u"a;b", 3, u'b'));
  try {
    CharAtIs(u"a", 0, u'a');
    FAIL();
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), u"Invalid ACharPos");
  }
}

TEST(IdGlobalTest, NameValueListLookup) {
  TStringList list;
  list.Add(u"Host=example");
  list.Add(u"Accept=*/*");
  list.Add(u"plain");
  // Matches the name before '=', case-sensitively when the last argument is true; ValueAt returns
  // the text after '='.
  EXPECT_EQ(IndexOfNameCased(list, u"accept", false), 1);
  EXPECT_EQ(IndexOfNameCased(list, u"accept", true), -1);
  EXPECT_EQ(IndexOfNameCased(list, u"Accept", true), 1);
  EXPECT_EQ(ValueAt(list, 1), u"*/*");
}

// ---- Conversions ----------------------------------------------------------------------------

TEST(IdGlobalTest, TextToIntNeverWraps) {
  // '$' and "0x" mark hex, and a sign may come before '$' but not after it. Any text that is not a
  // number, or that overflows the target width, gives the default: 2147483648 fits 64 bits but not
  // 32.
  const struct {
    const char16_t* Text;
    std::int64_t As32;  // with default -1
    std::int64_t As64;
  } cases[] = {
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
  for (const auto& c : cases) {
    EXPECT_EQ(TextToInt(c.Text, -1), c.As32) << StringToUtf8(c.Text);
    EXPECT_EQ(TextToInt64(c.Text, -1), c.As64) << StringToUtf8(c.Text);
  }
  // Without a default, invalid or overflowing text throws EConvertError.
  EXPECT_EQ(TextToInt(u"7"), 7);
  EXPECT_THROW(TextToInt(u"x"), EConvertError);
  EXPECT_THROW(TextToInt64(u"99999999999999999999"), EConvertError);

  EXPECT_TRUE(IsDecimalNumber(u"-3600"));
  EXPECT_TRUE(IsDecimalNumber(u"$10"));
  EXPECT_FALSE(IsDecimalNumber(u"Thu, 01 Jan 1970"));
  // IsDigitsOnly(text, count, 1-based index): "a123" from index 2 is all digits, and index 4 of
  // "123" lies past the end.
  EXPECT_TRUE(IsDigitsOnly(u"a123", -1, 2));
  EXPECT_FALSE(IsDigitsOnly(u"a123"));
  EXPECT_FALSE(IsDigitsOnly(u"123", -1, 4));
  // Octal 755 is 7*64 + 5*8 + 5 = 493.
  EXPECT_EQ(OctalTextToInt64(u"755"), 493);
}

TEST(IdGlobalTest, EditingAndInvariantFormatting) {
  EXPECT_EQ(ReplaceEvery(u"a-b-c", u"-", u"--"), u"a--b--c");
  // Replacement scans left to right without overlapping matches, so "aaa" gives "ba"; an empty
  // search text changes nothing.
  EXPECT_EQ(ReplaceEvery(u"aaa", u"aa", u"b"), u"ba");
  EXPECT_EQ(ReplaceFirst(u"a-b-c", u"-", u"+"), u"a+b-c");
  EXPECT_EQ(ReplaceEvery(u"abc", u"", u"x"), u"abc");
  EXPECT_EQ(LowerText(u"TEXT/HTML"), u"text/html");
  String s = u"abcdef";
  // Deletes 3 chars from 1-based index 2, removing "bcd".
  DeleteChars(s, 2, 3);
  EXPECT_EQ(s, u"aef");
  // "%.3d" pads 7 to "007", and the decimal point in 1.50 is always '.'.
  EXPECT_EQ(FormatInvariant(u"%s=%.3d %0.2f", {u"n", 7, 1.5}), u"n=007 1.50");
}

// ---- Streams ---------------------------------------------------------------------------------

TEST(IdGlobalTest, StreamTextAndBytesAtThePosition) {
  TMemoryStream stream;
  WriteTextToStream(stream, u"h\u00E9llo", TextEncodingOfKind(ekUTF8));
  // é takes 2 bytes in UTF-8, so "héllo" is 6 bytes. Then 2 chars from 1-based index 3 add "cd"
  // for 8 in all, and the empty write adds nothing.
  WriteTextToStream(stream, u"abcdef", 2, 3);
  WriteTextToStream(stream, u"");
  EXPECT_EQ(stream.Size(), 8);
  stream.SetPosition(0);
  // 3 bytes in UTF-8 are "h" plus é. What remains is 8 - 3 = 5 bytes, or 2 when limited to 2.
  EXPECT_EQ(ReadTextFromStream(stream, 3, TextEncodingOfKind(ekUTF8)), u"h\u00E9");
  EXPECT_EQ(ClippedLength(stream), 5);
  EXPECT_EQ(ClippedLength(stream, 2), 2);
  EXPECT_EQ(ReadTextFromStream(stream), u"llocd");
  EXPECT_EQ(ReadTextFromStream(stream), u"");

  // Writes 2 bytes from index 1, {2, 3}, at position 8; reading them back with count -1 appends
  // them to the target from index 1.
  EXPECT_EQ(WriteBytesToStream(stream, B({1, 2, 3, 4}), 2, 1), 2);
  stream.SetPosition(8);
  TIdBytes target = B({9});
  EXPECT_EQ(ReadBytesFromStream(stream, target, -1, 1), 2);
  EXPECT_EQ(target, B({9, 2, 3}));
}

TEST(IdGlobalTest, FileTimestampIsTheLocalModificationTime) {
  // A missing file gives 0.
  EXPECT_EQ(FileTimestamp(u"/nonexistent/lanvex-file"), 0);
  const String path = u"/tmp/lanvex-timestamp-" + IntToStr(getpid());
  { TFileStream file(path, fmCreate); }
  struct stat st {};
  ASSERT_EQ(stat(StringToUtf8(path).c_str(), &st), 0);
  // The tolerance is one second expressed in days, the TDateTime unit.
  const TDateTime expected = UTCTimeToLocal(UnixToDateTime(st.st_mtim.tv_sec));
  EXPECT_NEAR(FileTimestamp(path), expected, 1.0 / 86400);
  EXPECT_NEAR(FileTimestamp(path), Now(), 60.0 / 86400);
  std::remove(StringToUtf8(path).c_str());
}

// ---- Time and threads ----------------------------------------------------------------------

TEST(IdGlobalTest, TicksSinceHandlesWrapAndMeasuresElapsedTime) {
  EXPECT_EQ(TicksBetween(100, 110), 10u);
  // The tick difference survives wraparound: 4 ticks up to the maximum, 1 to wrap to 0, then 5
  // more, for 10.
  EXPECT_EQ(TicksBetween(~std::uint64_t{0} - 4, 5), 10u);
  const std::uint64_t start = TickCount64();
  SleepMs(20);
  EXPECT_GE(TicksSince(start), 20u);
  EXPECT_GE(TickCount64(), start);
}

TEST(IdGlobalTest, MainThreadIsTheProgramStartThread) {
  // Test bodies run on the thread that started the program.
  EXPECT_TRUE(IsMainThread());
  EXPECT_TRUE(IsThreadCurrent(std::this_thread::get_id()));
  bool workerIsMain = true;
  std::thread worker([&] {
    workerIsMain = IsMainThread();
    NameThreadForDebugger(u"lanvex-a-long-thread-name");
  });
  worker.join();
  EXPECT_FALSE(workerIsMain);
}

// ---- Addresses -----------------------------------------------------------------------------

TEST(IdGlobalTest, ParseIPv4LooseFormsAndRejects) {
  const struct {
    const char16_t* Text;
    bool Err;
    std::uint32_t Value;
  } cases[] = {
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
  for (const auto& c : cases) {
    // err starts opposite to the expected outcome, so the check shows ParseIPv4 set it either way.
    // A lone last part fills the remaining bits: in "192.168.257", 257 becomes 0x0101. A leading 0
    // means octal, so "08" is rejected, and 16777216 does not fit the 24 bits left after "1.".
    bool err = !c.Err;
    const std::uint32_t v = ParseIPv4(c.Text, err);
    EXPECT_EQ(err, c.Err) << StringToUtf8(c.Text);
    if (!c.Err) {
      EXPECT_EQ(v, c.Value) << StringToUtf8(c.Text);
    }
  }
}

TEST(IdGlobalTest, ExpandIPv6TextCanonicalFormsAndRejects) {
  const struct {
    const char16_t* Text;
    const char16_t* Expanded;
  } cases[] = {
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
  // Output is uppercase hex without leading zeros, except that an embedded IPv4 address becomes
  // two four-digit groups; invalid text gives an empty string.
  for (const auto& c : cases)
    EXPECT_EQ(ExpandIPv6Text(c.Text), String(c.Expanded)) << StringToUtf8(c.Text);
}

TEST(IdGlobalTest, ParseIPv6IntoGroupsAndBackToText) {
  TIdIPv6Address a{};
  bool err = true;
  ParseIPv6(u"::1", a, err);
  EXPECT_FALSE(err);
  // IPv6ToText writes all eight groups as four hex digits each.
  EXPECT_EQ(IPv6ToText(a), u"0000:0000:0000:0000:0000:0000:0000:0001");
  ParseIPv6(u"2001:db8::ffff:10.0.0.1", a, err);
  EXPECT_FALSE(err);
  EXPECT_EQ((TIdIPv6Address{0x2001, 0xDB8, 0, 0, 0, 0xFFFF, 0x0A00, 0x0001}), a);
  ParseIPv6(u"1:2:3", a, err);
  EXPECT_TRUE(err);
  try {
    // The raising form throws EIdInvalidIPv6Address, with the input text in the message.
    ParseIPv6OrRaise(u"1::2::3", a);
    FAIL();
  } catch (const EIdInvalidIPv6Address& e) {
    EXPECT_EQ(e.Message(), u"1::2::3 is not a valid IPv6 address");
  }
  TIdBytes raw(17, 0);
  raw[16] = 1;
  // Reads 16 bytes from offset 1 of a 17-byte array, so the last group comes from bytes 15 and 16
  // in the same byte order BytesToValue uses.
  BytesToIPv6Groups(raw, a, 1);
  EXPECT_EQ(a[7], BytesToValue<std::uint16_t>(raw, 15));
}

}  // namespace
}  // namespace lanvex
