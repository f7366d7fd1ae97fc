// Base64 with the standard alphabet and "=" as the fill character. Encoding inserts no line
// breaks; decoding never raises (see TIdDecoder4to3).
#pragma once

#include "cookies_auth/IdCoder3to4.h"

namespace lanvex {

inline constexpr char16_t Id_Base64CodingTable[] =
    u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr Char Id_Base64FillChar = u'=';

// The process-wide decode table of the standard alphabet, built on first use (thread-safe).
const TIdDecodeTable& Base64DecodeTable();

class TIdEncoderMIME : public TIdEncoder3to4, public TIdEncoderClassOps<TIdEncoderMIME> {
 protected:
  friend class TComponentLifetime;
  explicit TIdEncoderMIME(TComponent* AOwner) : TIdEncoder3to4(AOwner) {}
  ~TIdEncoderMIME() override = default;

 public:
  String ClassName() const override { return u"TIdEncoderMIME"; }

 protected:
  void InitializeDefaults() override;
};

class TIdDecoderMIME : public TIdDecoder4to3, public TIdDecoderClassOps<TIdDecoderMIME> {
 protected:
  friend class TComponentLifetime;
  explicit TIdDecoderMIME(TComponent* AOwner) : TIdDecoder4to3(AOwner) {}
  ~TIdDecoderMIME() override = default;

 public:
  String ClassName() const override { return u"TIdDecoderMIME"; }

 protected:
  void InitializeDefaults() override;
};

}  // namespace lanvex
