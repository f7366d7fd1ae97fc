/*
 * Gives the MIME coders the standard Base64 alphabet and fill character after the base defaults
 * run; the decoder copies one shared decode table, built once by a function-local static.
 */
#include "cookies_auth/IdCoderMIME.h"

namespace lanvex {

const TIdDecodeTable& Base64DecodeTable() {
  static const TIdDecodeTable LTable = [] {
    TIdDecodeTable LResult{};
    TIdDecoder4to3::ConstructDecodeTable(Id_Base64CodingTable, LResult);
    return LResult;
  }();
  return LTable;
}

void TIdEncoderMIME::InitializeDefaults() {
  TIdEncoder3to4::InitializeDefaults();
  FCodingTable = TextToBytes(StringView(Id_Base64CodingTable));
  FFillChar = Id_Base64FillChar;
}

void TIdDecoderMIME::InitializeDefaults() {
  TIdDecoder4to3::InitializeDefaults();
  FCodingTable = TextToBytes(StringView(Id_Base64CodingTable));
  FDecodeTable = Base64DecodeTable();
  FFillChar = Id_Base64FillChar;
}

}  // namespace lanvex
