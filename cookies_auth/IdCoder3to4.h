// Coders that map every three bytes to four characters of a 64-character alphabet and back.
// The alphabet and fill character come from the descendant's initialiser.
#pragma once

#include <array>
#include <cstdint>

#include "cookies_auth/IdCoder.h"

namespace lanvex {

// One entry per byte value: the character's 6-bit value, or 255 outside the alphabet. Covering
// all 256 values keeps a NUL or a byte above 127 inside the table.
using TIdDecodeTable = std::array<std::uint8_t, 256>;

inline constexpr std::uint8_t Id_IdDecodeTableNoValue = 255;

class TIdEncoder3to4 : public TIdEncoder {
 protected:
  // Only descendants that set an alphabet are meant to be created.
  using TIdEncoder::TIdEncoder;
  ~TIdEncoder3to4() override = default;

 public:
  // The 64 alphabet characters as bytes.
  const TIdBytes& CodingTable() const { return FCodingTable; }
  Char FillChar() const { return FFillChar; }
  void SetFillChar(Char AValue) { FFillChar = AValue; }

  void Encode(TStream& ASrcStream, TStream& ADestStream, std::int64_t ABytes = -1) override;
  using TIdEncoder::Encode;

  // (n + 2) div 3 * 4 characters for n bytes; the last group padded with the fill character.
  // No line breaks. Raises EIdException when the alphabet does not hold 64 characters.
  TIdBytes EncodeGroups(const TIdBytes& ABytes) const;

 protected:
  TIdBytes FCodingTable;
  Char FFillChar = 0;
};

class TIdDecoder4to3 : public TIdDecoder {
 protected:
  using TIdDecoder::TIdDecoder;
  ~TIdDecoder4to3() override = default;

 public:
  Char FillChar() const { return FFillChar; }
  void SetFillChar(Char AValue) { FFillChar = AValue; }

  void Decode(TStream& ASrcStream, std::int64_t ABytes = -1) override;
  using TIdDecoder::Decode;

  // Never raises: only whole groups of four are decoded (a trailing 1 to 3 bytes are ignored),
  // characters outside the alphabet decode with their table value 255, and a fill character
  // at the end (one or two of them) shortens the result.
  TIdBytes DecodeGroups(const TIdBytes& AIn) const;

  // Every entry 255, then the entry of the i-th alphabet character set to i.
  static void ConstructDecodeTable(const String& ACodingTable, TIdDecodeTable& ADecodeArray);

 protected:
  TIdBytes FCodingTable;
  TIdDecodeTable FDecodeTable{};
  Char FFillChar = 0;
};

}  // namespace lanvex
