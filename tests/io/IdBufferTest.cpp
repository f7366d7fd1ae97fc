#include "io/IdBuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Streams.h"

namespace lanvex {
namespace {

TIdBytes Bytes(const std::string& AText) {
  return TIdBytes(AText.begin(), AText.end());
}

TEST(IdBufferTest, FirstInFirstOutAcrossTextBytesAndTypedValues) {
  TIdBuffer buffer;
  buffer.Write(String(u"ab"));
  buffer.Write(Bytes("cd"));
  buffer.Write(std::uint8_t{0x01});
  buffer.Write(std::uint16_t{0x0203});
  buffer.Write(std::uint32_t{0x04050607});
  buffer.Write(std::uint64_t{0x08090A0B0C0D0E0F});
  buffer.Write(TIdIPv6Address{0x2001, 0xDB8, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(buffer.Size(), 4 + 1 + 2 + 4 + 8 + 16);
  // Network order on the wire: the bytes after the text count up.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(buffer.PeekByte(4 + i), i + 1);

  EXPECT_EQ(buffer.ExtractToString(2), u"ab");
  TIdBytes out{'x'};
  buffer.ExtractToBytes(out, 2);
  EXPECT_EQ(out, Bytes("xcd"));
  EXPECT_EQ(buffer.ExtractToUInt8(), 0x01);
  EXPECT_EQ(buffer.ExtractToUInt16(), 0x0203);
  EXPECT_EQ(buffer.ExtractToUInt32(), 0x04050607u);
  EXPECT_EQ(buffer.ExtractToUInt64(), 0x08090A0B0C0D0E0Fu);
  EXPECT_EQ(buffer.ExtractToIPv6(), (TIdIPv6Address{0x2001, 0xDB8, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(buffer.Size(), 0);
  EXPECT_EQ(buffer.Capacity(), 0);
}

TEST(IdBufferTest, ExtractionsShortOfDataRaiseAndChangeNothing) {
  TIdBuffer buffer;
  buffer.Write(Bytes("abcd"));
  TIdBytes target{'t'};
  try {
    buffer.ExtractToBytes(target, 10);
    FAIL();
  } catch (const EIdNotEnoughDataInBuffer& E) {
    EXPECT_EQ(E.Message(), u"Not enough data in buffer. (10/4)");
  }
  EXPECT_EQ(target, Bytes("t"));
  EXPECT_THROW(buffer.ExtractToUInt64(), EIdNotEnoughDataInBuffer);
  EXPECT_THROW(buffer.ExtractToIPv6(), EIdNotEnoughDataInBuffer);
  EXPECT_THROW(buffer.ExtractToUInt32(1), EIdNotEnoughDataInBuffer);
  EXPECT_THROW(buffer.ExtractToString(5), EIdNotEnoughDataInBuffer);
  EXPECT_EQ(buffer.ExtractToUInt16(2), 0x6364);  // indexed: read, not consumed
  EXPECT_EQ(buffer.AsString(), u"abcd");

  TIdBuffer empty;
  EXPECT_EQ(empty.ExtractToString(-1), u"");
  empty.ExtractToBytes(target, 0);
  EXPECT_EQ(target, Bytes("t"));
  EXPECT_THROW(empty.ExtractToUInt8(), EIdNotEnoughDataInBuffer);
}

TEST(IdBufferTest, IndexOfChecksArgumentsOnlyWhenThereIsContent) {
  TIdBuffer buffer;
  EXPECT_EQ(buffer.IndexOf(TIdBytes{}, 5), -1);
  buffer.Write(Bytes("\r"));
  EXPECT_EQ(buffer.IndexOf(Bytes("\r\n")), -1);
  buffer.Write(Bytes("\nab\r\n"));
  EXPECT_EQ(buffer.IndexOf(Bytes("\r\n")), 0);
  EXPECT_EQ(buffer.IndexOf(Bytes("\r\n"), 1), 4);
  EXPECT_EQ(buffer.IndexOf(String(u"b")), 3);
  EXPECT_EQ(buffer.IndexOf(std::uint8_t{'\n'}, 2), 5);
  EXPECT_THROW(buffer.IndexOf(TIdBytes{}), EIdException);
  EXPECT_THROW(buffer.IndexOf(Bytes("a"), buffer.Size()), EIdException);
  EXPECT_THROW(buffer.IndexOf(Bytes("a"), -1), EIdException);
  EXPECT_THROW(buffer.PeekByte(buffer.Size()), EIdException);
  buffer.Clear();
  EXPECT_THROW(buffer.PeekByte(0), EIdException);
}

TEST(IdBufferTest, ConsumingMovesTheHeadAndCompactsPastTheGrowthFactor) {
  TIdBuffer buffer;
  buffer.Write(TIdBytes(5000, 'x'));
  buffer.Remove(2000);
  EXPECT_EQ(buffer.HeadIndex(), 2000);
  buffer.Remove(1000);
  EXPECT_EQ(buffer.HeadIndex(), 0);
  EXPECT_EQ(buffer.Size(), 2000);
  EXPECT_EQ(buffer.Capacity(), 2000 + TIdBuffer::Id_DefaultBufferGrowthFactor);

  buffer.Write(TIdBytes(100, 'y'));  // fits the spare room
  EXPECT_EQ(buffer.Capacity(), 2000 + TIdBuffer::Id_DefaultBufferGrowthFactor);
  buffer.Write(TIdBytes(3000, 'z'));
  EXPECT_EQ(buffer.Capacity(), 5100 + TIdBuffer::Id_DefaultBufferGrowthFactor);
  EXPECT_THROW(buffer.SetCapacity(10), EIdException);
}

TEST(IdBufferTest, RemovalNotificationReportsTheRequestedCount) {
  std::vector<std::int32_t> removed;
  TIdBuffer buffer([&](TIdBuffer*, std::int32_t ACount) { removed.push_back(ACount); });
  buffer.Write(TIdBytes(40, 'r'));
  buffer.ExtractToString(10);
  buffer.Remove(100);
  EXPECT_EQ(removed, (std::vector<std::int32_t>{10, 100}));
  EXPECT_EQ(buffer.Size(), 0);
  EXPECT_EQ(buffer.Capacity(), 0);
}

TEST(IdBufferTest, StreamsInAndOut) {
  TStringStream source("0123456789");
  source.SetPosition(8);
  TIdBuffer buffer;
  buffer.Write(source, 0);   // 0: the whole stream, rewound
  buffer.Write(source, -1);  // nothing left
  source.SetPosition(2);
  buffer.Write(source, 3);
  EXPECT_EQ(buffer.AsString(), u"0123456789234");

  TStringStream saved;
  buffer.SaveToStream(saved);
  EXPECT_EQ(saved.DataString(), "0123456789234");
  EXPECT_EQ(buffer.Size(), 13);

  TStringStream extracted;
  buffer.ExtractToStream(extracted, 4);
  EXPECT_EQ(extracted.DataString(), "0123");
  TIdBuffer other;
  buffer.ExtractToIdBuffer(other);
  EXPECT_EQ(other.AsString(), u"456789234");
  EXPECT_EQ(buffer.Size(), 0);
}

TEST(IdBufferTest, BuiltFromBytes) {
  TIdBuffer adopted(Bytes("whole"), -1);
  EXPECT_EQ(adopted.AsString(), u"whole");
  TIdBuffer copied(Bytes("whole"), 3);
  EXPECT_EQ(copied.AsString(), u"who");
  copied.Write(Bytes("W"), 0);  // indexed write overwrites in place
  EXPECT_EQ(copied.AsString(), u"Who");
  EXPECT_THROW(copied.Write(Bytes("xy"), 2), EIdException);
}

}  // namespace
}  // namespace lanvex
