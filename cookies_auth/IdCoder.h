// The coder bases: an encoder and a decoder that turn text, byte arrays and byte streams into
// each other. Descendants implement the stream forms; every other form is built on them.
// Coders are created per call or per object and are never shared between threads.
#pragma once

#include <cstdint>

#include "base/IdBaseComponent.h"
#include "base/IdGlobal.h"
#include "platform/Classes.h"
#include "platform/ScopeGuard.h"
#include "platform/Streams.h"

namespace lanvex {

// Text given without an encoding converts with the 8-bit encoding (one byte per character).
// ABytes below 0 means every byte from the stream's position to its end.
class TIdEncoder : public TIdBaseComponent {
 protected:
  using TIdBaseComponent::TIdBaseComponent;
  ~TIdEncoder() override = default;

 public:
  String Encode(const String& AIn, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  // ADestStrings is cleared and receives the encoded text split into lines.
  void Encode(const String& AIn, TStrings& ADestStrings,
              const IIdTextEncodingPtr& AByteEncoding = nullptr);
  // Appends the encoded bytes at the stream's position.
  void Encode(const String& AIn, TStream& ADestStream,
              const IIdTextEncodingPtr& AByteEncoding = nullptr);
  String Encode(TStream& ASrcStream, std::int64_t ABytes = -1);
  void Encode(TStream& ASrcStream, TStrings& ADestStrings, std::int64_t ABytes = -1);
  virtual void Encode(TStream& ASrcStream, TStream& ADestStream, std::int64_t ABytes = -1) = 0;
};

class TIdDecoder : public TIdBaseComponent {
 protected:
  using TIdBaseComponent::TIdBaseComponent;
  ~TIdDecoder() override = default;

 public:
  // ADestStream receives the decoded bytes until DecodeEnd; it is not owned.
  virtual void DecodeBegin(TStream* ADestStream) { FStream = ADestStream; }
  virtual void DecodeEnd() { FStream = nullptr; }
  // Decodes ABytes of ASrcStream into the stream given to DecodeBegin (nowhere without one).
  virtual void Decode(TStream& ASrcStream, std::int64_t ABytes = -1) = 0;
  // The text's characters taken as 8-bit bytes, all decoded.
  void Decode(const String& AIn);

 protected:
  TStream* FStream = nullptr;  // not owned; set between DecodeBegin and DecodeEnd
};

// The bytes of ABytes from the stream's position (all remaining ones when ABytes < 0).
TIdBytes ReadCoderInput(TStream& ASrcStream, std::int64_t ABytes);

// Class operations: each creates a temporary coder of TCoder, uses it and frees it.
// A coder class gains them by deriving from TIdEncoderClassOps<itself> as well.
template <class TCoder>
class TIdEncoderClassOps {
 public:
  static String EncodeString(const String& AIn, const IIdTextEncodingPtr& AByteEncoding = nullptr) {
    return Temporary()->Encode(AIn, AByteEncoding);
  }
  static void EncodeString(const String& AIn, TStrings& ADestStrings,
                           const IIdTextEncodingPtr& AByteEncoding = nullptr) {
    Temporary()->Encode(AIn, ADestStrings, AByteEncoding);
  }
  static void EncodeString(const String& AIn, TStream& ADestStream,
                           const IIdTextEncodingPtr& AByteEncoding = nullptr) {
    Temporary()->Encode(AIn, ADestStream, AByteEncoding);
  }

  static String EncodeBytes(const TIdBytes& ABytes) {
    TMemoryStream LSource;
    WriteAll(LSource, ABytes);
    return Temporary()->Encode(LSource);
  }
  static void EncodeBytes(const TIdBytes& ABytes, TStrings& ADestStrings) {
    TMemoryStream LSource;
    WriteAll(LSource, ABytes);
    Temporary()->Encode(LSource, ADestStrings);
  }
  static void EncodeBytes(const TIdBytes& ABytes, TStream& ADestStream) {
    TMemoryStream LSource;
    WriteAll(LSource, ABytes);
    Temporary()->Encode(LSource, ADestStream);
  }

  // A missing source stream gives an empty result.
  static String EncodeStream(TStream* ASrcStream, std::int64_t ABytes = -1) {
    return ASrcStream ? Temporary()->Encode(*ASrcStream, ABytes) : String();
  }
  static void EncodeStream(TStream* ASrcStream, TStrings& ADestStrings, std::int64_t ABytes = -1) {
    if (ASrcStream) {
      Temporary()->Encode(*ASrcStream, ADestStrings, ABytes);
    } else {
      ADestStrings.Clear();
    }
  }
  static void EncodeStream(TStream* ASrcStream, TStream& ADestStream, std::int64_t ABytes = -1) {
    if (ASrcStream) Temporary()->Encode(*ASrcStream, ADestStream, ABytes);
  }

 private:
  static TComponentPtr<TCoder> Temporary() {
    return TComponentPtr<TCoder>(CreateComponent<TCoder>(nullptr));
  }
  static void WriteAll(TMemoryStream& AStream, const TIdBytes& ABytes) {
    AStream.WriteBuffer(ABytes.data(), static_cast<std::int64_t>(ABytes.size()));
    AStream.SetPosition(0);
  }
};

template <class TCoder>
class TIdDecoderClassOps {
 public:
  // DecodeEnd runs also when decoding fails.
  static void DecodeStream(const String& AIn, TStream& ADestStream) {
    TComponentPtr<TCoder> LCoder(CreateComponent<TCoder>(nullptr));
    LCoder->DecodeBegin(&ADestStream);
    TScopeGuard LEnded([&] { LCoder->DecodeEnd(); });
    LCoder->Decode(AIn);
  }
  static TIdBytes DecodeBytes(const String& AIn) {
    TMemoryStream LDest;
    DecodeStream(AIn, LDest);
    return TIdBytes(LDest.Memory(), LDest.Memory() + LDest.Size());
  }
  // The decoded bytes read as text with AByteEncoding, or the 8-bit encoding without one.
  static String DecodeString(const String& AIn, const IIdTextEncodingPtr& AByteEncoding = nullptr) {
    IIdTextEncodingPtr LEncoding = AByteEncoding;
    EnsureTextEncoding(LEncoding, ek8Bit);
    return BytesToText(DecodeBytes(AIn), LEncoding);
  }
};

}  // namespace lanvex
