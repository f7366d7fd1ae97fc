/*
 * Gives the request record its parameter list at construction, its cookie collection on first
 * read, a version test over the parsed numbers, and the splitting of a raw parameter string into
 * decoded Params entries.
 */
#include "http/IdCustomHTTPServerRequest.h"

#include "platform/ScopeGuard.h"
#include "protocol/IdGlobalProtocols.h"
#include "protocol/IdURI.h"

namespace lanvex {

TIdHTTPRequestInfo::TIdHTTPRequestInfo(TPersistent* AOwner)
    : TIdRequestHeaderInfo(AOwner), FParams(std::make_unique<TStringList>()) {
  SetContentLength(-1);
}

TIdCookies* TIdHTTPRequestInfo::Cookies() const {
  if (!FCookies) FCookies = std::make_unique<TIdCookies>(const_cast<TIdHTTPRequestInfo*>(this));
  return FCookies.get();
}

TIdHTTPRequestInfo::~TIdHTTPRequestInfo() = default;

bool TIdHTTPRequestInfo::IsVersionAtLeast(std::int32_t AMajor, std::int32_t AMinor) const {
  // With the unset version -1.-1 every non-negative request fails; for version 1.1, (1,0) and
  // (1,1) pass and (2,0) fails.
  return AMajor < FVersionMajor || (AMajor == FVersionMajor && AMinor <= FVersionMinor);
}

void TIdHTTPRequestInfo::DecodeParams(const String& AValue) {
  FParams->BeginUpdate();
  TScopeGuard LUpdated([this] { FParams->EndUpdate(); });
  FParams->Clear();
  const IIdTextEncodingPtr LEncoding = EncodingForCharset(FCharSet);
  std::size_t LStart = 0;
  while (LStart < AValue.size()) {
    std::size_t LEnd = AValue.find(u'&', LStart);
    if (LEnd == String::npos) LEnd = AValue.size();
    String LPiece = AValue.substr(LStart, LEnd - LStart);
    for (Char& c : LPiece) {
      if (c == u'+') c = u' ';
    }
    FParams->Add(TIdURI::URLDecode(LPiece, LEncoding));
    // Adjacent ampersands add an empty entry, a trailing one adds none: "a&&b&" gives "a", "",
    // "b".
    LStart = LEnd + 1;
  }
}

}  // namespace lanvex
