#include "cookies_auth/IdCoder3to4.h"

namespace lanvex {

namespace {

constexpr std::size_t AlphabetSize = 64;

}  // namespace

void TIdEncoder3to4::Encode(TStream& ASrcStream, TStream& ADestStream, std::int64_t ABytes) {
  const TIdBytes encoded = EncodeGroups(ReadCoderInput(ASrcStream, ABytes));
  ADestStream.WriteBuffer(encoded.data(), static_cast<std::int64_t>(encoded.size()));
}

TIdBytes TIdEncoder3to4::EncodeGroups(const TIdBytes& ABytes) const {
  if (FCodingTable.size() != AlphabetSize) {
    EIdException::Toss(u"The coding table must hold 64 characters.");
  }
  const std::size_t n = ABytes.size();
  TIdBytes result((n + 2) / 3 * 4);
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; i += 3) {
    const std::uint8_t x = ABytes[i];
    const std::uint8_t y = i + 1 < n ? ABytes[i + 1] : 0;
    const std::uint8_t z = i + 2 < n ? ABytes[i + 2] : 0;
    result[out++] = FCodingTable[x >> 2];
    result[out++] = FCodingTable[((x << 4) & 63) | (y >> 4)];
    result[out++] = FCodingTable[((y << 2) & 63) | (z >> 6)];
    result[out++] = FCodingTable[z & 63];
  }
  const auto fill = static_cast<std::uint8_t>(FFillChar);
  switch (n % 3) {
    case 1:
      result[out - 2] = fill;
      [[fallthrough]];
    case 2:
      result[out - 1] = fill;
      break;
    default:
      break;
  }
  return result;
}

void TIdDecoder4to3::Decode(TStream& ASrcStream, std::int64_t ABytes) {
  const TIdBytes decoded = DecodeGroups(ReadCoderInput(ASrcStream, ABytes));
  if (FStream) FStream->WriteBuffer(decoded.data(), static_cast<std::int64_t>(decoded.size()));
}

TIdBytes TIdDecoder4to3::DecodeGroups(const TIdBytes& AIn) const {
  const std::size_t groups = AIn.size() / 4;
  TIdBytes result(groups * 3);
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint8_t p = FDecodeTable[AIn[g * 4]];
    const std::uint8_t q = FDecodeTable[AIn[g * 4 + 1]];
    const std::uint8_t r = FDecodeTable[AIn[g * 4 + 2]];
    const std::uint8_t s = FDecodeTable[AIn[g * 4 + 3]];
    result[g * 3] = static_cast<std::uint8_t>((p << 2) | ((q >> 4) & 3));
    result[g * 3 + 1] = static_cast<std::uint8_t>((q << 4) | ((r >> 2) & 15));
    result[g * 3 + 2] = static_cast<std::uint8_t>((r << 6) | (s & 63));
  }
  if (groups > 0) {
    const std::size_t last = groups * 4 - 1;
    if (AIn[last] == FFillChar) {
      result.pop_back();
      if (AIn[last - 1] == FFillChar) result.pop_back();
    }
  }
  return result;
}

void TIdDecoder4to3::ConstructDecodeTable(const String& ACodingTable,
                                          TIdDecodeTable& ADecodeArray) {
  ADecodeArray.fill(IdDecodeTableNoValue);
  for (std::size_t i = 0; i < ACodingTable.size(); ++i) {
    const Char c = ACodingTable[i];
    if (c < ADecodeArray.size()) ADecodeArray[c] = static_cast<std::uint8_t>(i);
  }
}

}  // namespace lanvex
