#include "cookies_auth/IdAuthentication.h"

#include "cookies_auth/IdCoderMIME.h"
#include "io/IdGlobal.h"
#include "protocol/IdGlobalProtocols.h"

namespace lanvex {

TIdAuthentication::TIdAuthentication()
    : FParams(std::make_unique<TIdHeaderList>(QuoteHTTP)),
      FAuthParams(std::make_unique<TIdHeaderList>(QuoteHTTP)) {}

String TIdAuthentication::FindChallengeLine(const String& AName) const {
  for (int i = 0; i < FAuthParams->Count(); ++i) {
    const String line = FAuthParams->Strings(i);
    if (TextHasPrefix(line, AName)) return line;
  }
  return String();
}

String TIdBasicAuthentication::Authentication() {
  return u"Basic " +
         TIdEncoderMIME::EncodeString(Username() + u":" + Password(), EncodingForCharset(FCharset));
}

TIdAuthWhatsNext TIdBasicAuthentication::EvaluateChallenge() {
  String text = FindChallengeLine(u"Basic");
  SplitOff(text, u" ");
  while (!text.empty()) {
    String item = SplitOff(text, u", ");
    const std::size_t eq = item.find(u'=');
    if (eq != String::npos) item.replace(eq, 1, FParams->NameValueSeparator());
    FParams->Add(item);
  }

  FRealm = StripQuotes(FParams->Values(u"realm"));
  FCharset.clear();
  for (const char16_t* name : {u"charset", u"accept-charset", u"encoding", u"enc"}) {
    FCharset = StripQuotes(FParams->Values(name));
    if (!FCharset.empty()) break;
  }
  if (FCharset.empty()) FCharset = u"ISO-8859-1";

  if (FCurrentStep != 0) return wnFail;
  return Username().empty() ? wnAskTheProgram : wnDoRequest;
}

void DecodeBasicCredentials(const String& AAuthData, String& VUsername, String& VPassword) {
  String text = TIdDecoderMIME::DecodeString(AAuthData);
  VUsername = SplitOff(text, u":");
  VPassword = text;
}

void TIdAuthSchemeRegistry::Register(const String& AName, TIdAuthenticationClass AClass) {
  std::lock_guard<std::mutex> guard(FLock);
  for (auto& scheme : FSchemes) {
    if (TextEqualsNoCase(scheme.first, AName)) {
      scheme.second = AClass;
      return;
    }
  }
  FSchemes.emplace_back(AName, AClass);
}

TIdAuthenticationClass TIdAuthSchemeRegistry::Find(const String& AName) const {
  std::lock_guard<std::mutex> guard(FLock);
  for (const auto& scheme : FSchemes) {
    if (TextEqualsNoCase(scheme.first, AName)) return scheme.second;
  }
  return nullptr;
}

int TIdAuthSchemeRegistry::Count() const {
  std::lock_guard<std::mutex> guard(FLock);
  return static_cast<int>(FSchemes.size());
}

TIdAuthSchemeRegistry& AuthSchemeRegistry() {
  struct TStartRegistry {
    TIdAuthSchemeRegistry Registry;
    TStartRegistry() { Registry.Register(u"Basic", &CreateAuthentication<TIdBasicAuthentication>); }
  };
  static TStartRegistry start;
  return start.Registry;
}

void RegisterAuthScheme(const String& AName, TIdAuthenticationClass AClass) {
  AuthSchemeRegistry().Register(AName, AClass);
}

}  // namespace lanvex
