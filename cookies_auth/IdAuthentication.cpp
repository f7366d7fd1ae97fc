/*
 * Implements the shared challenge-line lookup, the Basic scheme's challenge reading and header
 * value, the server's decoding of Basic credentials, and the process-wide scheme registry.
 * EvaluateChallenge parses the "Basic" line of AuthParams into Params and picks the charset that
 * Authentication later encodes the credentials with. The registry keeps its name-class pairs
 * behind a mutex, so registration and lookup can come from any thread.
 */
#include "cookies_auth/IdAuthentication.h"

#include "base/IdGlobal.h"
#include "cookies_auth/IdCoderMIME.h"
#include "protocol/IdGlobalProtocols.h"

namespace lanvex {

TIdAuthentication::TIdAuthentication()
    : FParams(std::make_unique<TIdHeaderList>(QuoteHTTP)),
      FAuthParams(std::make_unique<TIdHeaderList>(QuoteHTTP)) {}

String TIdAuthentication::FindChallengeLine(const String& AName) const {
  for (int i = 0; i < FAuthParams->Count(); ++i) {
    String LLine = FAuthParams->Strings(i);  // not const: returned, it moves
    if (TextHasPrefix(LLine, AName)) return LLine;
  }
  return String();
}

String TIdBasicAuthentication::Authentication() {
  return u"Basic " +
         TIdEncoderMIME::EncodeString(Username() + u":" + Password(), EncodingForCharset(FCharset));
}

TIdAuthWhatsNext TIdBasicAuthentication::EvaluateChallenge() {
  String LText = FindChallengeLine(u"Basic");
  // Drops the scheme name up to the first space. For example, `Basic realm="x", charset="UTF-8"`
  // leaves `realm="x", charset="UTF-8"`, which is then split into items on ", ".
  SplitOff(LText, u" ");
  while (!LText.empty()) {
    String LItem = SplitOff(LText, u", ");
    const std::size_t LEq = LItem.find(u'=');
    // Only the first "=" is swapped for the list's separator, so Values can find the item by name
    // while "=" inside the value stays as it is.
    if (LEq != String::npos) LItem.replace(LEq, 1, FParams->NameValueSeparator());
    FParams->Add(LItem);
  }

  FRealm = StripQuotes(FParams->Values(u"realm"));
  FCharset.clear();
  // The first of these names with a non-empty value wins.
  for (const char16_t* LName : {u"charset", u"accept-charset", u"encoding", u"enc"}) {
    FCharset = StripQuotes(FParams->Values(LName));
    if (!FCharset.empty()) break;
  }
  if (FCharset.empty()) FCharset = u"ISO-8859-1";

  // Basic has a single step, so any step past the first fails.
  if (FCurrentStep != 0) return wnFail;
  return Username().empty() ? wnAskTheProgram : wnDoRequest;
}

void DecodeBasicCredentials(const String& AAuthData, String& VUsername, String& VPassword) {
  String LText = TIdDecoderMIME::DecodeString(AAuthData);
  VUsername = SplitOff(LText, u":");
  VPassword = LText;
}

void TIdAuthSchemeRegistry::Register(const String& AName, TIdAuthenticationClass AClass) {
  TMutexGuard LGuard(FLock);
  for (auto& LScheme : FSchemes) {
    // A name that is already registered, matched without regard to letter case, keeps its place
    // and gets the new class.
    if (TextEqualsNoCase(LScheme.first, AName)) {
      LScheme.second = AClass;
      return;
    }
  }
  FSchemes.emplace_back(AName, AClass);
}

TIdAuthenticationClass TIdAuthSchemeRegistry::Find(const String& AName) const {
  TMutexGuard LGuard(FLock);
  for (const auto& LScheme : FSchemes) {
    if (TextEqualsNoCase(LScheme.first, AName)) return LScheme.second;
  }
  return nullptr;
}

int TIdAuthSchemeRegistry::Count() const {
  TMutexGuard LGuard(FLock);
  return static_cast<int>(FSchemes.size());
}

TIdAuthSchemeRegistry& AuthSchemeRegistry() {
  struct TStartRegistry {
    TIdAuthSchemeRegistry Registry;
    TStartRegistry() { Registry.Register(u"Basic", &CreateAuthentication<TIdBasicAuthentication>); }
  };
  // A function-local static is built once, even under concurrent first calls, so "Basic" is
  // registered before any caller sees the registry.
  static TStartRegistry LStart;
  return LStart.Registry;
}

void RegisterAuthScheme(const String& AName, TIdAuthenticationClass AClass) {
  AuthSchemeRegistry().Register(AName, AClass);
}

}  // namespace lanvex
