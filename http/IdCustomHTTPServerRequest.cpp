#include "http/IdCustomHTTPServerRequest.h"

#include "platform/ScopeGuard.h"
#include "protocol/IdGlobalProtocols.h"
#include "protocol/IdURI.h"

namespace lanvex {

TIdHTTPRequestInfo::TIdHTTPRequestInfo(TPersistent* AOwner)
    : TIdRequestHeaderInfo(AOwner),
      FCookies(std::make_unique<TIdCookies>(this)),
      FParams(std::make_unique<TStringList>()) {
  SetContentLength(-1);
}

TIdHTTPRequestInfo::~TIdHTTPRequestInfo() {
  delete FPostStream;
}

bool TIdHTTPRequestInfo::IsVersionAtLeast(std::int32_t AMajor, std::int32_t AMinor) const {
  return AMajor < FVersionMajor || (AMajor == FVersionMajor && AMinor <= FVersionMinor);
}

void TIdHTTPRequestInfo::DecodeParams(const String& AValue) {
  FParams->BeginUpdate();
  TScopeGuard updated([this] { FParams->EndUpdate(); });
  FParams->Clear();
  const IIdTextEncodingPtr encoding = EncodingForCharset(FCharSet);
  std::size_t start = 0;
  while (start < AValue.size()) {
    std::size_t end = AValue.find(u'&', start);
    if (end == String::npos) end = AValue.size();
    String piece = AValue.substr(start, end - start);
    for (Char& c : piece) {
      if (c == u'+') c = u' ';
    }
    FParams->Add(TIdURI::URLDecode(piece, encoding));
    start = end + 1;
  }
}

}  // namespace lanvex
