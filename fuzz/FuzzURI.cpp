// URI parsing, composing and percent coding on arbitrary text. Decoding what the encoders
// produce gives the text back.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzInput.h"
#include "protocol/IdURI.h"

using namespace lanvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const FuzzInput Input = ReadFuzzInput(AData, ASize);
  TIdURI URI(Input.Text);
  URI.GetPathAndParams();
  try {
    URI.URI();
    URI.GetFullURI();
    TIdURI::URLEncode(Input.Text);
  } catch (const EIdURIException&) {
  }
  TIdURI::URLDecode(Input.Text);
  TIdURI::URLDecode(Input.Text, TextEncodingOfKind(ek8Bit));
  // Text read from UTF-8 or Latin-1 has no lone surrogates, so encoding is reversible.
  FuzzCheck(TIdURI::URLDecode(TIdURI::PathEncode(Input.Text)) == Input.Text);
  FuzzCheck(TIdURI::URLDecode(TIdURI::ParamsEncode(Input.Text)) == Input.Text);
  return 0;
}
