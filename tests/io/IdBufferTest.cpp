/*
 * Tests TIdBuffer as a first-in, first-out byte queue: text, bytes, integers, IPv6 addresses and
 * streams go in at the tail and come out at the head. Typed values are stored in network byte
 * order. A short extraction throws EIdNotEnoughDataInBuffer and leaves the content as it was.
 * Calls given an index only peek at the data. Consuming data moves a head index until a compaction
 * shrinks the storage. A removal callback reports the count that was asked for.
 */
#include "io/IdBuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Streams.h"

namespace lanvex {
namespace {

// Copies each char of the text into one byte.
TIdBytes Bytes(const std::string& AText) {
  return TIdBytes(AText.begin(), AText.end());
}

TEST(IdBufferTest, FirstInFirstOutAcrossTextBytesAndTypedValues) {
  TIdBuffer LBuffer;
  LBuffer.Write(String(u"ab"));
  LBuffer.Write(Bytes("cd"));
  LBuffer.Write(std::uint8_t{0x01});
  LBuffer.Write(std::uint16_t{0x0203});
  LBuffer.Write(std::uint32_t{0x04050607});
  LBuffer.Write(std::uint64_t{0x08090A0B0C0D0E0F});
  LBuffer.Write(TIdIPv6Address{0x2001, 0xDB8, 0, 0, 0, 0, 0, 1});
  // The text "ab" and the bytes "cd" take one byte per char, giving 4. The integers take 1, 2, 4
  // and 8 bytes, and the eight 16-bit IPv6 groups take 16.
  EXPECT_EQ(LBuffer.Size(), 4 + 1 + 2 + 4 + 8 + 16);
  // Network order on the wire: the bytes after the text count up.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(LBuffer.PeekByte(4 + i), i + 1);

  EXPECT_EQ(LBuffer.ExtractToString(2), u"ab");
  // LOut starts with 'x' to show that ExtractToBytes appends to its target and does not replace
  // it.
  TIdBytes LOut{'x'};
  LBuffer.ExtractToBytes(LOut, 2);
  EXPECT_EQ(LOut, Bytes("xcd"));
  EXPECT_EQ(LBuffer.ExtractToUInt8(), 0x01);
  EXPECT_EQ(LBuffer.ExtractToUInt16(), 0x0203);
  EXPECT_EQ(LBuffer.ExtractToUInt32(), 0x04050607u);
  EXPECT_EQ(LBuffer.ExtractToUInt64(), 0x08090A0B0C0D0E0Fu);
  EXPECT_EQ(LBuffer.ExtractToIPv6(), (TIdIPv6Address{0x2001, 0xDB8, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(LBuffer.Size(), 0);
  // Draining the buffer completely also releases its storage.
  EXPECT_EQ(LBuffer.Capacity(), 0);
}

TEST(IdBufferTest, ExtractionsShortOfDataRaiseAndChangeNothing) {
  TIdBuffer LBuffer;
  LBuffer.Write(Bytes("abcd"));
  TIdBytes LTarget{'t'};
  try {
    // 10 bytes are asked for and only 4 are held; the message gives both numbers as
    // requested/available.
    LBuffer.ExtractToBytes(LTarget, 10);
    FAIL();
  } catch (const EIdNotEnoughDataInBuffer& E) {
    EXPECT_EQ(E.Message(), u"Not enough data in buffer. (10/4)");
  }
  EXPECT_EQ(LTarget, Bytes("t"));
  EXPECT_THROW(LBuffer.ExtractToUInt64(), EIdNotEnoughDataInBuffer);
  EXPECT_THROW(LBuffer.ExtractToIPv6(), EIdNotEnoughDataInBuffer);
  // An indexed read at 1 needs bytes 1 to 4, but a 4-byte buffer ends at index 3.
  EXPECT_THROW(LBuffer.ExtractToUInt32(1), EIdNotEnoughDataInBuffer);
  EXPECT_THROW(LBuffer.ExtractToString(5), EIdNotEnoughDataInBuffer);
  // Bytes 'c' and 'd' (0x63, 0x64) are read high byte first, which gives 0x6364.
  EXPECT_EQ(LBuffer.ExtractToUInt16(2), 0x6364);  // indexed: read, not consumed
  EXPECT_EQ(LBuffer.AsString(), u"abcd");

  TIdBuffer LEmpty;
  // On an empty buffer, a count of -1 gives empty text and a count of 0 leaves the target alone;
  // neither throws.
  EXPECT_EQ(LEmpty.ExtractToString(-1), u"");
  LEmpty.ExtractToBytes(LTarget, 0);
  EXPECT_EQ(LTarget, Bytes("t"));
  EXPECT_THROW(LEmpty.ExtractToUInt8(), EIdNotEnoughDataInBuffer);
}

TEST(IdBufferTest, IndexOfChecksArgumentsOnlyWhenThereIsContent) {
  TIdBuffer LBuffer;
  // On an empty buffer nothing is validated, so an empty pattern with start 5 still returns -1.
  EXPECT_EQ(LBuffer.IndexOf(TIdBytes{}, 5), -1);
  LBuffer.Write(Bytes("\r"));
  // A match that is only partial at the end ("\r" without "\n") counts as not found.
  EXPECT_EQ(LBuffer.IndexOf(Bytes("\r\n")), -1);
  LBuffer.Write(Bytes("\nab\r\n"));
  EXPECT_EQ(LBuffer.IndexOf(Bytes("\r\n")), 0);
  // Starting at 1 skips the CRLF at 0, so the next one in "\r\nab\r\n" is found at 4.
  EXPECT_EQ(LBuffer.IndexOf(Bytes("\r\n"), 1), 4);
  EXPECT_EQ(LBuffer.IndexOf(String(u"b")), 3);
  EXPECT_EQ(LBuffer.IndexOf(std::uint8_t{'\n'}, 2), 5);
  EXPECT_THROW(LBuffer.IndexOf(TIdBytes{}), EIdException);
  // A start index equal to Size is out of range, as is -1.
  EXPECT_THROW(LBuffer.IndexOf(Bytes("a"), LBuffer.Size()), EIdException);
  EXPECT_THROW(LBuffer.IndexOf(Bytes("a"), -1), EIdException);
  EXPECT_THROW(LBuffer.PeekByte(LBuffer.Size()), EIdException);
  LBuffer.Clear();
  EXPECT_THROW(LBuffer.PeekByte(0), EIdException);
}

// The first removal only moves the head. The second one compacts: the 2000 remaining bytes move to
// index 0 and the capacity shrinks to their size plus the growth factor.
TEST(IdBufferTest, ConsumingMovesTheHeadAndCompactsPastTheGrowthFactor) {
  TIdBuffer LBuffer;
  LBuffer.Write(TIdBytes(5000, 'x'));
  LBuffer.Remove(2000);
  EXPECT_EQ(LBuffer.HeadIndex(), 2000);
  LBuffer.Remove(1000);
  EXPECT_EQ(LBuffer.HeadIndex(), 0);
  EXPECT_EQ(LBuffer.Size(), 2000);
  EXPECT_EQ(LBuffer.Capacity(), 2000 + TIdBuffer::Id_DefaultBufferGrowthFactor);

  LBuffer.Write(TIdBytes(100, 'y'));  // fits the spare room
  EXPECT_EQ(LBuffer.Capacity(), 2000 + TIdBuffer::Id_DefaultBufferGrowthFactor);
  // 100 + 3000 bytes do not fit the spare room, so the capacity grows to the new size 5100 plus
  // the growth factor.
  LBuffer.Write(TIdBytes(3000, 'z'));
  EXPECT_EQ(LBuffer.Capacity(), 5100 + TIdBuffer::Id_DefaultBufferGrowthFactor);
  // The capacity cannot be set below the current Size of 5100.
  EXPECT_THROW(LBuffer.SetCapacity(10), EIdException);
}

TEST(IdBufferTest, RemovalNotificationReportsTheRequestedCount) {
  std::vector<std::int32_t> LRemoved;
  // Remove(100) on the 30 bytes left reports 100, not 30, and still empties the buffer.
  TIdBuffer LBuffer([&](TIdBuffer*, std::int32_t ACount) { LRemoved.push_back(ACount); });
  LBuffer.Write(TIdBytes(40, 'r'));
  LBuffer.ExtractToString(10);
  LBuffer.Remove(100);
  EXPECT_EQ(LRemoved, (std::vector<std::int32_t>{10, 100}));
  EXPECT_EQ(LBuffer.Size(), 0);
  EXPECT_EQ(LBuffer.Capacity(), 0);
}

TEST(IdBufferTest, StreamsInAndOut) {
  TStringStream LSource("0123456789");
  LSource.SetPosition(8);
  TIdBuffer LBuffer;
  // With count 0 the stream is read from position 0 whatever its current position. With -1 the
  // read runs from the current position, which is already at the end.
  LBuffer.Write(LSource, 0);   // 0: the whole stream, rewound
  LBuffer.Write(LSource, -1);  // nothing left
  LSource.SetPosition(2);
  // Reads 3 bytes from position 2, giving "234".
  LBuffer.Write(LSource, 3);
  EXPECT_EQ(LBuffer.AsString(), u"0123456789234");

  TStringStream LSaved;
  // SaveToStream copies the content without consuming it; Size stays 13.
  LBuffer.SaveToStream(LSaved);
  EXPECT_EQ(LSaved.DataString(), "0123456789234");
  EXPECT_EQ(LBuffer.Size(), 13);

  TStringStream LExtracted;
  LBuffer.ExtractToStream(LExtracted, 4);
  EXPECT_EQ(LExtracted.DataString(), "0123");
  TIdBuffer LOther;
  // With no count, all 9 remaining bytes move into LOther.
  LBuffer.ExtractToIdBuffer(LOther);
  EXPECT_EQ(LOther.AsString(), u"456789234");
  EXPECT_EQ(LBuffer.Size(), 0);
}

TEST(IdBufferTest, BuiltFromBytes) {
  // A count of -1 takes every byte; 3 copies only the first three.
  TIdBuffer LAdopted(Bytes("whole"), -1);
  EXPECT_EQ(LAdopted.AsString(), u"whole");
  TIdBuffer LCopied(Bytes("whole"), 3);
  EXPECT_EQ(LCopied.AsString(), u"who");
  LCopied.Write(Bytes("W"), 0);  // indexed write overwrites in place
  EXPECT_EQ(LCopied.AsString(), u"Who");
  // An indexed write that would run past the 3 bytes held throws.
  EXPECT_THROW(LCopied.Write(Bytes("xy"), 2), EIdException);
}

}  // namespace
}  // namespace lanvex
