// Base64: decoding arbitrary text never fails and yields at most three bytes per whole group of
// four characters; any bytes survive an encode and decode unchanged.
#include <cstddef>
#include <cstdint>

#include "cookies_auth/IdCoderMIME.h"
#include "fuzz/FuzzInput.h"

using namespace lanvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const FuzzInput Input = ReadFuzzInput(AData, ASize);
  const TIdBytes Decoded = TIdDecoderMIME::DecodeBytes(Input.Text);
  FuzzCheck(Decoded.size() <= Input.Text.size() / 4 * 3);
  TIdDecoderMIME::DecodeString(Input.Text, TextEncodingOfKind(ekUTF8));

  const TIdBytes Raw(AData, AData + ASize);
  const String Encoded = TIdEncoderMIME::EncodeBytes(Raw);
  FuzzCheck(Encoded.size() == (ASize + 2) / 3 * 4);
  FuzzCheck(TIdDecoderMIME::DecodeBytes(Encoded) == Raw);
  return 0;
}
