#include "cookies_auth/IdCoder.h"

#include <algorithm>

namespace lanvex {

namespace {

IIdTextEncodingPtr EncodingOr8Bit(const IIdTextEncodingPtr& AByteEncoding) {
  IIdTextEncodingPtr encoding = AByteEncoding;
  EnsureTextEncoding(encoding, ek8Bit);
  return encoding;
}

// Text as bytes in a memory stream positioned at its start.
void LoadText(TMemoryStream& AStream, const String& AIn, const IIdTextEncodingPtr& AByteEncoding) {
  const TIdBytes bytes = TextToBytes(AIn, EncodingOr8Bit(AByteEncoding));
  AStream.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  AStream.SetPosition(0);
}

String StreamAs8BitText(TMemoryStream& AStream) {
  return BytesToText(TIdBytes(AStream.Memory(), AStream.Memory() + AStream.Size()),
                     TextEncodingOfKind(ek8Bit));
}

}  // namespace

TIdBytes ReadCoderInput(TStream& ASrcStream, std::int64_t ABytes) {
  const std::int64_t available =
      std::max<std::int64_t>(0, ASrcStream.Size() - ASrcStream.Position());
  TIdBytes result;
  const int read = ReadBytesFromStream(
      ASrcStream, result, ABytes < 0 || ABytes > available ? -1 : static_cast<int>(ABytes));
  result.resize(static_cast<std::size_t>(std::max(read, 0)));
  return result;
}

String TIdEncoder::Encode(const String& AIn, const IIdTextEncodingPtr& AByteEncoding) {
  if (AIn.empty()) return String();
  TMemoryStream source;
  LoadText(source, AIn, AByteEncoding);
  return Encode(source);
}

void TIdEncoder::Encode(const String& AIn, TStrings& ADestStrings,
                        const IIdTextEncodingPtr& AByteEncoding) {
  TMemoryStream source;
  LoadText(source, AIn, AByteEncoding);
  Encode(source, ADestStrings);
}

void TIdEncoder::Encode(const String& AIn, TStream& ADestStream,
                        const IIdTextEncodingPtr& AByteEncoding) {
  TMemoryStream source;
  LoadText(source, AIn, AByteEncoding);
  Encode(source, ADestStream);
}

String TIdEncoder::Encode(TStream& ASrcStream, std::int64_t ABytes) {
  TMemoryStream dest;
  Encode(ASrcStream, dest, ABytes);
  return StreamAs8BitText(dest);
}

void TIdEncoder::Encode(TStream& ASrcStream, TStrings& ADestStrings, std::int64_t ABytes) {
  const String text = Encode(ASrcStream, ABytes);
  ADestStrings.Clear();
  ADestStrings.SetText(text);
}

void TIdDecoder::Decode(const String& AIn) {
  TMemoryStream source;
  LoadText(source, AIn, nullptr);
  Decode(source);
}

}  // namespace lanvex
