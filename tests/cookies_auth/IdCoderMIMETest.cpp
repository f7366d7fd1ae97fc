/*
 * Tests the base64 encoder and decoder in their string, byte, stream and list forms, and as
 * components with a settable fill character. Encoding pads the output to whole four-character
 * groups. Decoding maps each group through Base64DecodeTable and does not raise on malformed
 * input.
 */
#include "cookies_auth/IdCoderMIME.h"

#include <gtest/gtest.h>

#include <string>

namespace lanvex {
namespace {

// Copies each char of the string as one byte.
TIdBytes Bytes(const std::string& AText) {
  return TIdBytes(AText.begin(), AText.end());
}

TEST(IdCoderMIME, EncodesAndDecodesLengthsZeroToFive) {
  const struct {
    const char* Plain;
    const char16_t* Encoded;
  } LCases[] = {{"", u""},        {"a", u"YQ=="},        {"ab", u"YWI="},
                {"abc", u"YWJj"}, {"abcd", u"YWJjZA=="}, {"abcde", u"YWJjZGU="}};
  for (const auto& c : LCases) {
    SCOPED_TRACE(c.Plain);
    EXPECT_EQ(TIdEncoderMIME::EncodeString(AsciiToString(c.Plain)), c.Encoded);
    EXPECT_EQ(TIdEncoderMIME::EncodeBytes(Bytes(c.Plain)), c.Encoded);
    EXPECT_EQ(TIdDecoderMIME::DecodeString(c.Encoded), AsciiToString(c.Plain));
    EXPECT_EQ(TIdDecoderMIME::DecodeBytes(c.Encoded), Bytes(c.Plain));
  }
}

TEST(IdCoderMIME, RoundTripsEveryByteValueAtEveryAlignment) {
  TIdBytes LAll;
  for (int i = 0; i < 256; ++i) LAll.push_back(static_cast<std::uint8_t>(255 - i));
  // Dropping 0, 1 or 2 leading bytes gives lengths of 256, 255 and 254, whose remainders mod 3 are
  // 1, 0 and 2, so every padding case is covered.
  for (std::size_t LCut = 0; LCut < 3; ++LCut) {
    const TIdBytes LData(LAll.begin() + static_cast<std::ptrdiff_t>(LCut), LAll.end());
    const String LEncoded = TIdEncoderMIME::EncodeBytes(LData);
    // Every 3 bytes become 4 characters, rounded up: 254 bytes give 85 groups, which is 340
    // characters.
    EXPECT_EQ(LEncoded.size(), (LData.size() + 2) / 3 * 4);
    EXPECT_EQ(LEncoded.find_first_not_of(String(Id_Base64CodingTable) + u"="), String::npos);
    EXPECT_EQ(TIdDecoderMIME::DecodeBytes(LEncoded), LData);
  }
}

TEST(IdCoderMIME, DecodeTableCoversEveryByteValue) {
  const TIdDecodeTable& LTable = Base64DecodeTable();
  const String LAlphabet = Id_Base64CodingTable;
  for (int LCode = 0; LCode < 256; ++LCode) {
    const std::size_t LIndex = LAlphabet.find(static_cast<Char>(LCode));
    // Characters of the alphabet map to their position in it, and every other byte maps to 255.
    EXPECT_EQ(LTable[LCode], LIndex == String::npos ? 255 : LIndex) << "code " << LCode;
  }
}

// Malformed input never raises: whole groups decode through the table (255 outside the
// alphabet), a tail of 1 to 3 characters is ignored, trailing fill characters shorten.
TEST(IdCoderMIME, DecodesMalformedInputWithoutRaising) {
  const struct {
    String Encoded;
    TIdBytes Decoded;
  } LCases[] = {
      {u"YWJjZA", Bytes("abc")},
      {u"Y", {}},
      {u"YQ=", {}},
      {u"====", {0xFF}},
      {u"YQ=x", {'a', 0x0F, 0xF1}},
      {String(u"YW\0j", 4), {'a', 0x6F, 0xE3}},
      {u"YW\u00FFj", {'a', 0x6F, 0xE3}},
      // A character beyond 8 bits becomes "?", which is outside the alphabet.
      {u"YW\u0416j", {'a', 0x6F, 0xE3}},
      {String(4, u'\0'), {0xFF, 0xFF, 0xFF}},
      {u"YW\r\nJj", {'a', 0x6F, 0xFF}},
      {u"=QQQ", {0xFD, 0x04, 0x10}},
  };
  // For example, "YWJjZA" gives "abc" from its one whole group and drops "ZA", while "YQ=" has no
  // whole group and gives nothing.
  for (const auto& c : LCases) {
    SCOPED_TRACE(StringToUtf8(c.Encoded));
    TIdBytes LDecoded;
    EXPECT_NO_THROW(LDecoded = TIdDecoderMIME::DecodeBytes(c.Encoded));
    EXPECT_EQ(LDecoded, c.Decoded);
  }
}

TEST(IdCoderMIME, TextConvertsWithTheGivenEncodingOrEightBit) {
  const IIdTextEncodingPtr LUtf8 = TextEncodingOfKind(ekUTF8);
  EXPECT_EQ(TIdEncoderMIME::EncodeString(u"\u00E9", LUtf8), u"w6k=");
  // Without an encoding, text is treated as 8-bit. é becomes the single byte 0xE9, and the two
  // UTF-8 bytes decode back as two characters.
  EXPECT_EQ(TIdEncoderMIME::EncodeString(u"\u00E9"), u"6Q==");
  EXPECT_EQ(TIdDecoderMIME::DecodeString(u"w6k=", LUtf8), u"\u00E9");
  EXPECT_EQ(TIdDecoderMIME::DecodeString(u"w6k="), u"\u00C3\u00A9");
}

TEST(IdCoderMIME, StreamAndListFormsAgree) {
  TStringStream LSource("xabcdefg");
  LSource.SetPosition(1);
  // Encoding reads from the current position and moves it past what was read. A count limits the
  // bytes taken, and a null stream gives empty text.
  EXPECT_EQ(TIdEncoderMIME::EncodeStream(&LSource, 3), u"YWJj");
  EXPECT_EQ(LSource.Position(), 4);
  EXPECT_EQ(TIdEncoderMIME::EncodeStream(&LSource), u"ZGVmZw==");
  EXPECT_EQ(TIdEncoderMIME::EncodeStream(nullptr), u"");

  TStringList LLines;
  LLines.Add(u"stale");
  // The list form replaces any existing lines.
  TIdEncoderMIME::EncodeString(u"abcd", LLines);
  ASSERT_EQ(LLines.Count(), 1);
  EXPECT_EQ(LLines[0], u"YWJjZA==");

  TStringStream LDest("=>");
  LDest.Seek(0, soEnd);
  // Output goes to the current position, here after "=>", which the seek to the end skipped past.
  TIdEncoderMIME::EncodeBytes(Bytes("ab"), LDest);
  TIdDecoderMIME::DecodeStream(u"YWJj", LDest);
  EXPECT_EQ(LDest.DataString(), "=>YWI=abc");
}

TEST(IdCoderMIME, ObjectFormsUseTheFillCharacterSet) {
  TComponentPtr<TIdEncoderMIME> LEncoder(CreateComponent<TIdEncoderMIME>(nullptr));
  EXPECT_EQ(LEncoder->CodingTable(), TextToBytes(StringView(Id_Base64CodingTable)));
  // The fill character takes the place of '=' in the encoder's padding.
  LEncoder->SetFillChar(u'*');
  EXPECT_EQ(LEncoder->Encode(u"a"), u"YQ**");

  TComponentPtr<TIdDecoderMIME> LDecoder(CreateComponent<TIdDecoderMIME>(nullptr));
  LDecoder->SetFillChar(u'*');
  TMemoryStream LDest;
  // Decoding into a stream sits between DecodeBegin and DecodeEnd, and the result is checked after
  // DecodeEnd. "**" counts as padding, so one byte results.
  LDecoder->DecodeBegin(&LDest);
  LDecoder->Decode(u"YQ**");
  LDecoder->DecodeEnd();
  EXPECT_EQ(LDest.Size(), 1);
  EXPECT_EQ(LDest.Memory()[0], 'a');
}

}  // namespace
}  // namespace lanvex
