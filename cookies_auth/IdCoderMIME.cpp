#include "cookies_auth/IdCoderMIME.h"

namespace lanvex {

const TIdDecodeTable& Base64DecodeTable() {
  static const TIdDecodeTable table = [] {
    TIdDecodeTable result{};
    TIdDecoder4to3::ConstructDecodeTable(Base64CodingTable, result);
    return result;
  }();
  return table;
}

void TIdEncoderMIME::InitializeDefaults() {
  TIdEncoder3to4::InitializeDefaults();
  FCodingTable = TextToBytes(StringView(Base64CodingTable));
  FFillChar = Base64FillChar;
}

void TIdDecoderMIME::InitializeDefaults() {
  TIdDecoder4to3::InitializeDefaults();
  FCodingTable = TextToBytes(StringView(Base64CodingTable));
  FDecodeTable = Base64DecodeTable();
  FFillChar = Base64FillChar;
}

}  // namespace lanvex
