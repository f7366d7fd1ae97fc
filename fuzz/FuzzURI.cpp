// URI parsing, composing and percent coding on arbitrary text. Decoding what the encoders
// produce gives the text back.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzInput.h"
#include "protocol/IdURI.h"

using namespace lanvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const FuzzInput LInput = ReadFuzzInput(AData, ASize);
  TIdURI LUri(LInput.Text);
  LUri.GetPathAndParams();
  try {
    LUri.URI();
    LUri.GetFullURI();
    TIdURI::URLEncode(LInput.Text);
  } catch (const EIdURIException&) {
  }
  TIdURI::URLDecode(LInput.Text);
  TIdURI::URLDecode(LInput.Text, TextEncodingOfKind(ek8Bit));
  // Text read from UTF-8 or Latin-1 has no lone surrogates, so encoding is reversible.
  FuzzCheck(TIdURI::URLDecode(TIdURI::PathEncode(LInput.Text)) == LInput.Text);
  FuzzCheck(TIdURI::URLDecode(TIdURI::ParamsEncode(LInput.Text)) == LInput.Text);
  return 0;
}
