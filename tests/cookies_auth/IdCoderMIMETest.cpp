#include "cookies_auth/IdCoderMIME.h"

#include <gtest/gtest.h>

#include <string>

namespace lanvex {
namespace {

TIdBytes Bytes(const std::string& AText) {
  return TIdBytes(AText.begin(), AText.end());
}

TEST(IdCoderMIME, EncodesAndDecodesLengthsZeroToFive) {
  const struct {
    const char* Plain;
    const char16_t* Encoded;
  } cases[] = {{"", u""},        {"a", u"YQ=="},        {"ab", u"YWI="},
               {"abc", u"YWJj"}, {"abcd", u"YWJjZA=="}, {"abcde", u"YWJjZGU="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Plain);
    EXPECT_EQ(TIdEncoderMIME::EncodeString(AsciiToString(c.Plain)), c.Encoded);
    EXPECT_EQ(TIdEncoderMIME::EncodeBytes(Bytes(c.Plain)), c.Encoded);
    EXPECT_EQ(TIdDecoderMIME::DecodeString(c.Encoded), AsciiToString(c.Plain));
    EXPECT_EQ(TIdDecoderMIME::DecodeBytes(c.Encoded), Bytes(c.Plain));
  }
}

TEST(IdCoderMIME, RoundTripsEveryByteValueAtEveryAlignment) {
  TIdBytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(255 - i));
  for (std::size_t cut = 0; cut < 3; ++cut) {
    const TIdBytes data(all.begin() + static_cast<std::ptrdiff_t>(cut), all.end());
    const String encoded = TIdEncoderMIME::EncodeBytes(data);
    EXPECT_EQ(encoded.size(), (data.size() + 2) / 3 * 4);
    EXPECT_EQ(encoded.find_first_not_of(String(Base64CodingTable) + u"="), String::npos);
    EXPECT_EQ(TIdDecoderMIME::DecodeBytes(encoded), data);
  }
}

TEST(IdCoderMIME, DecodeTableCoversEveryByteValue) {
  const TIdDecodeTable& table = Base64DecodeTable();
  const String alphabet = Base64CodingTable;
  for (std::size_t code = 0; code < 256; ++code) {
    const std::size_t index = alphabet.find(static_cast<Char>(code));
    EXPECT_EQ(table[code], index == String::npos ? 255 : index) << "code " << code;
  }
}

// Malformed input never raises: whole groups decode through the table (255 outside the
// alphabet), a tail of 1 to 3 characters is ignored, trailing fill characters shorten.
TEST(IdCoderMIME, DecodesMalformedInputWithoutRaising) {
  const struct {
    String Encoded;
    TIdBytes Decoded;
  } cases[] = {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Encoded));
    TIdBytes decoded;
    EXPECT_NO_THROW(decoded = TIdDecoderMIME::DecodeBytes(c.Encoded));
    EXPECT_EQ(decoded, c.Decoded);
  }
}

TEST(IdCoderMIME, TextConvertsWithTheGivenEncodingOrEightBit) {
  const IIdTextEncodingPtr utf8 = TextEncodingOfKind(ekUTF8);
  EXPECT_EQ(TIdEncoderMIME::EncodeString(u"\u00E9", utf8), u"w6k=");
  EXPECT_EQ(TIdEncoderMIME::EncodeString(u"\u00E9"), u"6Q==");
  EXPECT_EQ(TIdDecoderMIME::DecodeString(u"w6k=", utf8), u"\u00E9");
  EXPECT_EQ(TIdDecoderMIME::DecodeString(u"w6k="), u"\u00C3\u00A9");
}

TEST(IdCoderMIME, StreamAndListFormsAgree) {
  TStringStream source("xabcdefg");
  source.SetPosition(1);
  EXPECT_EQ(TIdEncoderMIME::EncodeStream(&source, 3), u"YWJj");
  EXPECT_EQ(source.Position(), 4);
  EXPECT_EQ(TIdEncoderMIME::EncodeStream(&source), u"ZGVmZw==");
  EXPECT_EQ(TIdEncoderMIME::EncodeStream(nullptr), u"");

  TStringList lines;
  lines.Add(u"stale");
  TIdEncoderMIME::EncodeString(u"abcd", lines);
  ASSERT_EQ(lines.Count(), 1);
  EXPECT_EQ(lines[0], u"YWJjZA==");

  TStringStream dest("=>");
  dest.Seek(0, soEnd);
  TIdEncoderMIME::EncodeBytes(Bytes("ab"), dest);
  TIdDecoderMIME::DecodeStream(u"YWJj", dest);
  EXPECT_EQ(dest.DataString(), "=>YWI=abc");
}

TEST(IdCoderMIME, ObjectFormsUseTheFillCharacterSet) {
  TComponentPtr<TIdEncoderMIME> encoder(CreateComponent<TIdEncoderMIME>(nullptr));
  EXPECT_EQ(encoder->CodingTable(), TextToBytes(StringView(Base64CodingTable)));
  encoder->SetFillChar(u'*');
  EXPECT_EQ(encoder->Encode(u"a"), u"YQ**");

  TComponentPtr<TIdDecoderMIME> decoder(CreateComponent<TIdDecoderMIME>(nullptr));
  decoder->SetFillChar(u'*');
  TMemoryStream dest;
  decoder->DecodeBegin(&dest);
  decoder->Decode(u"YQ**");
  decoder->DecodeEnd();
  EXPECT_EQ(dest.Size(), 1);
  EXPECT_EQ(dest.Memory()[0], 'a');
}

}  // namespace
}  // namespace lanvex
