// Base64: decoding arbitrary text never fails and yields at most three bytes per whole group of
// four characters; any bytes survive an encode and decode unchanged.
#include <cstddef>
#include <cstdint>

#include "cookies_auth/IdCoderMIME.h"
#include "fuzz/FuzzInput.h"

using namespace lanvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const FuzzInput LInput = ReadFuzzInput(AData, ASize);
  const TIdBytes LDecoded = TIdDecoderMIME::DecodeBytes(LInput.Text);
  FuzzCheck(LDecoded.size() <= LInput.Text.size() / 4 * 3);
  TIdDecoderMIME::DecodeString(LInput.Text, TextEncodingOfKind(ekUTF8));

  const TIdBytes LRaw(AData, AData + ASize);
  const String LEncoded = TIdEncoderMIME::EncodeBytes(LRaw);
  FuzzCheck(LEncoded.size() == (ASize + 2) / 3 * 4);
  FuzzCheck(TIdDecoderMIME::DecodeBytes(LEncoded) == LRaw);
  return 0;
}
