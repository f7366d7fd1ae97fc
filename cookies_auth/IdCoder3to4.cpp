/*
 * Converts bytes to groups of four alphabet characters and back, three bytes per group, reading
 * the whole input from the source stream first. Encoding looks up each 6-bit piece in FCodingTable
 * and pads a short last group with FFillChar; decoding maps characters back through FDecodeTable
 * and drops one byte for each trailing fill character.
 */
#include "cookies_auth/IdCoder3to4.h"

namespace lanvex {

namespace {

constexpr std::size_t Id_AlphabetSize = 64;

}  // namespace

void TIdEncoder3to4::Encode(TStream& ASrcStream, TStream& ADestStream, std::int64_t ABytes) {
  const TIdBytes LEncoded = EncodeGroups(ReadCoderInput(ASrcStream, ABytes));
  ADestStream.WriteBuffer(LEncoded.data(), static_cast<std::int64_t>(LEncoded.size()));
}

TIdBytes TIdEncoder3to4::EncodeGroups(const TIdBytes& ABytes) const {
  if (FCodingTable.size() != Id_AlphabetSize) {
    EIdException::Toss(u"The coding table must hold 64 characters.");
  }
  const std::size_t n = ABytes.size();
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, and 0 bytes give an
  // empty result.
  TIdBytes LResult((n + 2) / 3 * 4);
  std::size_t LOut = 0;
  for (std::size_t i = 0; i < n; i += 3) {
    const std::uint8_t x = ABytes[i];
    const std::uint8_t y = i + 1 < n ? ABytes[i + 1] : 0;
    const std::uint8_t z = i + 2 < n ? ABytes[i + 2] : 0;
    LResult[LOut++] = FCodingTable[x >> 2];
    LResult[LOut++] = FCodingTable[((x << 4) & 63) | (y >> 4)];
    LResult[LOut++] = FCodingTable[((y << 2) & 63) | (z >> 6)];
    LResult[LOut++] = FCodingTable[z & 63];
  }
  const auto LFill = static_cast<std::uint8_t>(FFillChar);
  // One leftover byte fills only two characters, so the last two become fill characters; two
  // leftover bytes leave only the last one unfilled.
  switch (n % 3) {
    case 1:
      LResult[LOut - 2] = LFill;
      [[fallthrough]];
    case 2:
      LResult[LOut - 1] = LFill;
      break;
    default:
      break;
  }
  return LResult;
}

void TIdDecoder4to3::Decode(TStream& ASrcStream, std::int64_t ABytes) {
  const TIdBytes LDecoded = DecodeGroups(ReadCoderInput(ASrcStream, ABytes));
  if (FStream) FStream->WriteBuffer(LDecoded.data(), static_cast<std::int64_t>(LDecoded.size()));
}

TIdBytes TIdDecoder4to3::DecodeGroups(const TIdBytes& AIn) const {
  const std::size_t LGroups = AIn.size() / 4;
  TIdBytes LResult(LGroups * 3);
  for (std::size_t g = 0; g < LGroups; ++g) {
    const std::uint8_t p = FDecodeTable[AIn[g * 4]];
    const std::uint8_t q = FDecodeTable[AIn[g * 4 + 1]];
    const std::uint8_t r = FDecodeTable[AIn[g * 4 + 2]];
    const std::uint8_t s = FDecodeTable[AIn[g * 4 + 3]];
    LResult[g * 3] = static_cast<std::uint8_t>((p << 2) | ((q >> 4) & 3));
    LResult[g * 3 + 1] = static_cast<std::uint8_t>((q << 4) | ((r >> 2) & 15));
    LResult[g * 3 + 2] = static_cast<std::uint8_t>((r << 6) | (s & 63));
  }
  if (LGroups > 0) {
    const std::size_t LLast = LGroups * 4 - 1;
    // A fill character decodes to 255, but its bits reach only the bytes popped here, so none of
    // them stay in the result.
    if (AIn[LLast] == FFillChar) {
      LResult.pop_back();
      if (AIn[LLast - 1] == FFillChar) LResult.pop_back();
    }
  }
  return LResult;
}

void TIdDecoder4to3::ConstructDecodeTable(const String& ACodingTable,
                                          TIdDecodeTable& ADecodeArray) {
  ADecodeArray.fill(Id_IdDecodeTableNoValue);
  for (std::size_t i = 0; i < ACodingTable.size(); ++i) {
    const Char c = ACodingTable[i];
    // Characters past the table's 256 entries are skipped; a repeated character keeps the position
    // of its last occurrence.
    if (c < ADecodeArray.size()) ADecodeArray[c] = static_cast<std::uint8_t>(i);
  }
}

}  // namespace lanvex
