/*
 * Builds the text and line forms of the coders on the stream form that descendants implement.
 * Input text is converted to bytes in a memory stream that is rewound to its start, then encoded
 * stream to stream. The result is read back with the 8-bit encoding, one character per byte.
 * ReadCoderInput gives descendants a bounded read of their source.
 */
#include "cookies_auth/IdCoder.h"

#include <algorithm>

namespace lanvex {

namespace {

IIdTextEncodingPtr EncodingOr8Bit(const IIdTextEncodingPtr& AByteEncoding) {
  IIdTextEncodingPtr LEncoding = AByteEncoding;
  EnsureTextEncoding(LEncoding, ek8Bit);
  return LEncoding;
}

// Text as bytes in a memory stream positioned at its start.
void LoadText(TMemoryStream& AStream, const String& AIn, const IIdTextEncodingPtr& AByteEncoding) {
  const TIdBytes LBytes = TextToBytes(AIn, EncodingOr8Bit(AByteEncoding));
  AStream.WriteBuffer(LBytes.data(), static_cast<std::int64_t>(LBytes.size()));
  // Rewinds the stream so that the coder reads from the first byte written.
  AStream.SetPosition(0);
}

String StreamAs8BitText(TMemoryStream& AStream) {
  return BytesToText(TIdBytes(AStream.Memory(), AStream.Memory() + AStream.Size()),
                     TextEncodingOfKind(ek8Bit));
}

}  // namespace

TIdBytes ReadCoderInput(TStream& ASrcStream, std::int64_t ABytes) {
  // Clamped at 0 so that a position past the end counts as nothing available.
  const std::int64_t LAvailable =
      std::max<std::int64_t>(0, ASrcStream.Size() - ASrcStream.Position());
  TIdBytes LResult;
  const int LRead = ReadBytesFromStream(
      ASrcStream, LResult, ABytes < 0 || ABytes > LAvailable ? -1 : static_cast<int>(ABytes));
  // Trims the result to the count actually read; a negative count gives an empty result.
  LResult.resize(static_cast<std::size_t>(std::max(LRead, 0)));
  return LResult;
}

String TIdEncoder::Encode(const String& AIn, const IIdTextEncodingPtr& AByteEncoding) {
  // Empty text returns an empty result at once, without running the coder.
  if (AIn.empty()) return String();
  TMemoryStream LSource;
  LoadText(LSource, AIn, AByteEncoding);
  return Encode(LSource);
}

void TIdEncoder::Encode(const String& AIn, TStrings& ADestStrings,
                        const IIdTextEncodingPtr& AByteEncoding) {
  TMemoryStream LSource;
  LoadText(LSource, AIn, AByteEncoding);
  Encode(LSource, ADestStrings);
}

void TIdEncoder::Encode(const String& AIn, TStream& ADestStream,
                        const IIdTextEncodingPtr& AByteEncoding) {
  TMemoryStream LSource;
  LoadText(LSource, AIn, AByteEncoding);
  Encode(LSource, ADestStream);
}

String TIdEncoder::Encode(TStream& ASrcStream, std::int64_t ABytes) {
  TMemoryStream LDest;
  Encode(ASrcStream, LDest, ABytes);
  return StreamAs8BitText(LDest);
}

void TIdEncoder::Encode(TStream& ASrcStream, TStrings& ADestStrings, std::int64_t ABytes) {
  const String LText = Encode(ASrcStream, ABytes);
  ADestStrings.Clear();
  ADestStrings.SetText(LText);
}

void TIdDecoder::Decode(const String& AIn) {
  TMemoryStream LSource;
  // With no encoding given, each character code from 0 to 255 becomes one byte.
  LoadText(LSource, AIn, nullptr);
  Decode(LSource);
}

}  // namespace lanvex
