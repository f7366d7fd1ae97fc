#include "cookies_auth/IdCookie.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "io/IdGlobal.h"
#include "protocol/IdGlobalProtocols.h"
#include "protocol/IdGlobalProtocolsDate.h"

namespace lanvex {

namespace {

constexpr Char kQuote = u'"';

struct TCookiePair {
  String Name;
  String Value;
};

// Name/value pairs of a Cookie header text.
std::vector<TCookiePair> SplitCookiePairs(const String& AText) {
  std::vector<TCookiePair> result;
  String text = Trim(AText);
  while (!text.empty()) {
    const std::size_t sep = text.find_first_of(u"=;");
    if (sep == String::npos) {
      // No "=": the whole rest is one entry without a name.
      result.push_back({});
      break;
    }
    const bool hasValue = text[sep] == u'=';
    TCookiePair pair{TrimRight(StringView(text).substr(0, sep)), String()};
    text = TrimLeft(StringView(text).substr(sep + 1));
    if (hasValue && !text.empty()) {
      if (text.front() == kQuote) {
        const std::size_t close = text.find(kQuote, 1);
        pair.Value = text.substr(1, close == String::npos ? String::npos : close - 1);
        const std::size_t semi = close == String::npos ? String::npos : text.find(u';', close);
        text = semi == String::npos ? String() : text.substr(semi + 1);
      } else {
        const std::size_t semi = text.find(u';');
        pair.Value = Trim(StringView(text).substr(0, semi));
        text = semi == String::npos ? String() : text.substr(semi + 1);
      }
      text = TrimLeft(text);
    }
    if (!pair.Name.empty()) result.push_back(std::move(pair));
  }
  return result;
}

// One attribute of a Set-Cookie value; expiry moments travel as date-times.
struct TCookieAttribute {
  String Name;
  String Value;
  TDateTime Moment = 0;
};
using TCookieAttributes = std::vector<TCookieAttribute>;

const TCookieAttribute* LastAttribute(const TCookieAttributes& AList, StringView AName) {
  for (auto it = AList.rbegin(); it != AList.rend(); ++it) {
    if (it->Name == AName) return &*it;
  }
  return nullptr;
}

String UnquoteCookieValue(const String& AValue) {
  return !AValue.empty() && AValue.front() == kQuote ? StripQuotes(AValue) : AValue;
}

// Now plus ASeconds; a negative count gives 1 January of year 1. Counts beyond what a date-time
// can hold stop at the largest expiry.
TDateTime ExpiryAfterSeconds(std::int64_t ASeconds) {
  if (ASeconds < 0) return EncodeDate(1, 1, 1);
  const TDateTime result = Now() + static_cast<double>(ASeconds) / SecsPerDay;
  return std::min(result, IdCookieMaxExpiry());
}

void AddExpiryAttribute(TCookieAttributes& VList, const char16_t* AName, const String& AValue,
                        bool AAcceptDate) {
  std::int64_t seconds = 0;
  if (TryStrToInt64(AValue, seconds)) {
    VList.push_back({AName, String(), ExpiryAfterSeconds(seconds)});
  } else if (AAcceptDate) {
    const TDateTime moment = CookieDateToLocal(AValue);
    if (moment != 0) VList.push_back({AName, String(), moment});
  }
}

// The name=value entry first, then the attributes understood, in order. Empty when the text
// has no "=" or an empty name.
TCookieAttributes SplitSetCookieText(const String& AText, const TIdURI& AURI) {
  TCookieAttributes result;
  const std::size_t semi = AText.find(u';');
  const String nameValue = AText.substr(0, semi);
  String attributes = semi == String::npos ? String() : AText.substr(semi);

  const std::size_t eq = nameValue.find(u'=');
  if (eq == String::npos) return result;
  const String name = Trim(StringView(nameValue).substr(0, eq));
  if (name.empty()) return result;
  result.push_back({name, UnquoteCookieValue(Trim(StringView(nameValue).substr(eq + 1)))});

  while (!attributes.empty()) {
    attributes.erase(0, 1);
    const std::size_t next = attributes.find(u';');
    const String attribute = attributes.substr(0, next);
    attributes = next == String::npos ? String() : attributes.substr(next);

    const std::size_t aeq = attribute.find(u'=');
    const String attrName = Trim(StringView(attribute).substr(0, aeq));
    const String attrValue = aeq == String::npos
                                 ? String()
                                 : UnquoteCookieValue(Trim(StringView(attribute).substr(aeq + 1)));

    if (TextEqualsNoCase(attrName, u"Expires")) {
      AddExpiryAttribute(result, u"EXPIRES", attrValue, true);
    } else if (TextEqualsNoCase(attrName, u"Max-Age")) {
      AddExpiryAttribute(result, u"MAX-AGE", attrValue, false);
    } else if (TextEqualsNoCase(attrName, u"Domain")) {
      if (!attrValue.empty()) {
        String domain = attrValue.front() == u'.' ? attrValue.substr(1) : attrValue;
        domain = domain.substr(0, domain.find(u':'));
        result.push_back({u"DOMAIN", AnsiLowerCase(domain)});
      }
    } else if (TextEqualsNoCase(attrName, u"Path")) {
      const bool usable = !attrValue.empty() && attrValue.front() == u'/';
      result.push_back({u"PATH", usable ? attrValue : DefaultCookiePath(AURI)});
    } else if (TextEqualsNoCase(attrName, u"Secure")) {
      result.push_back({u"SECURE", String()});
    } else if (TextEqualsNoCase(attrName, u"HttpOnly")) {
      result.push_back({u"HTTPONLY", String()});
    }
  }
  return result;
}

void AppendCookieAttribute(String& VText, StringView AName, const String& AValue) {
  if (AValue.empty()) return;
  if (!VText.empty()) VText += u"; ";
  VText.append(AName).append(u"=").append(AValue);
}

void AppendCookieFlag(String& VText, StringView AFlag) {
  if (!VText.empty()) VText += u"; ";
  VText.append(AFlag);
}

}  // namespace

TDateTime IdCookieMaxExpiry() {
  static const TDateTime value = EncodeDateTime(9999, 12, 31, 23, 59, 59, 999);
  return value;
}

// ---- TIdCookie ----------------------------------------------------------------------------------

TIdCookie::TIdCookie(TCollection* ACollection)
    : TCollectionItem(ACollection), FCreatedAt(Now()), FLastAccessed(FCreatedAt) {}

TIdCookie::~TIdCookie() {
  if (auto* cookies = dynamic_cast<TIdCookies*>(Collection())) cookies->ForgetCookie(this);
}

void TIdCookie::Assign(const TPersistent* ASource) {
  const auto* source = dynamic_cast<const TIdCookie*>(ASource);
  if (!source) {
    TCollectionItem::Assign(ASource);
    return;
  }
  FDomain = source->FDomain;
  FExpires = source->FExpires;
  FHttpOnly = source->FHttpOnly;
  FName = source->FName;
  FPath = source->FPath;
  FSecure = source->FSecure;
  FValue = source->FValue;
  FCreatedAt = source->FCreatedAt;
  FHostOnly = source->FHostOnly;
  FLastAccessed = source->FLastAccessed;
  FPersistent = source->FPersistent;
}

TIdCookie* TIdCookie::CreateSameClass(TIdCookies* ACollection) const {
  return new TIdCookie(ACollection);
}

String TIdCookie::ServerCookie() const {
  String result = FName + u"=" + FValue;
  AppendCookieAttribute(result, u"Path", FPath);
  AppendCookieAttribute(result, u"Domain", FDomain);
  if (FSecure) AppendCookieFlag(result, u"Secure");
  if (FHttpOnly) AppendCookieFlag(result, u"HttpOnly");
  const std::int64_t maxAge = MaxAge();
  if (maxAge >= 0) AppendCookieAttribute(result, u"Max-Age", IntToStr(maxAge));
  if (FExpires != 0)
    AppendCookieAttribute(result, u"Expires", FormatCookieDateLocal(FExpires, true));
  return result;
}

String TIdCookie::ClientCookie() const {
  return FName + u"=" + FValue;
}

std::int64_t TIdCookie::MaxAge() const {
  if (FExpires == 0) return -1;
  const double seconds = std::trunc((FExpires - Now()) * SecsPerDay);
  // Far beyond any date-time a cookie can carry; kept inside the integer's range.
  constexpr double limit = 9.0e18;
  return static_cast<std::int64_t>(std::clamp(seconds, -limit, limit));
}

bool TIdCookie::IsExpired() const {
  return FExpires != 0 && Now() > FExpires;
}

bool TIdCookie::IsAllowed(const TIdURI& AURI, bool SecureOnly) const {
  const bool hostMatches =
      FHostOnly ? TextEqualsNoCase(AURI.Host(), FDomain) : DomainMatches(AURI.Host(), FDomain);
  return hostMatches && PathMatches(AURI.Path() + AURI.Document(), FPath) &&
         (!FSecure || SecureOnly) && (!FHttpOnly || IsHttpScheme(AURI.Protocol()));
}

bool TIdCookie::ParseClientCookie(const String& ACookieText) {
  const std::vector<TCookiePair> pairs = SplitCookiePairs(ACookieText);
  if (pairs.empty()) return false;
  FName = pairs.front().Name;
  FValue = pairs.front().Value;
  return true;
}

bool TIdCookie::ParseServerCookie(const String& ACookieText, const TIdURI& AURI) {
  const TCookieAttributes attributes = SplitSetCookieText(ACookieText, AURI);
  if (attributes.empty()) return false;
  FName = attributes.front().Name;
  FValue = attributes.front().Value;
  const TCookieAttributes rest(attributes.begin() + 1, attributes.end());
  FCreatedAt = Now();
  FLastAccessed = FCreatedAt;

  const TCookieAttribute* expiry = LastAttribute(rest, u"MAX-AGE");
  if (!expiry) expiry = LastAttribute(rest, u"EXPIRES");
  FPersistent = expiry != nullptr;
  FExpires = expiry ? expiry->Moment : IdCookieMaxExpiry();

  const TCookieAttribute* domain = LastAttribute(rest, u"DOMAIN");
  if (!domain || domain->Value.empty()) {
    FHostOnly = true;
    FDomain = CanonicalHost(AURI.Host());
  } else if (DomainMatches(AURI.Host(), domain->Value)) {
    FHostOnly = false;
    FDomain = domain->Value;
  } else {
    return false;
  }

  const TCookieAttribute* path = LastAttribute(rest, u"PATH");
  FPath = path ? path->Value : DefaultCookiePath(AURI);
  FSecure = LastAttribute(rest, u"SECURE") != nullptr;
  FHttpOnly = LastAttribute(rest, u"HTTPONLY") != nullptr;
  return !FHttpOnly || IsHttpScheme(AURI.Protocol());
}

// ---- TIdCookieList ------------------------------------------------------------------------------

void TIdCookieList::Remove(const TIdCookie* ACookie) {
  const int index = IndexOfCookie(ACookie);
  if (index >= 0) Delete(index);
}

int TIdCookieList::IndexOfCookie(const TIdCookie* ACookie) const {
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    if (FItems[i] == ACookie) return static_cast<int>(i);
  }
  return -1;
}

// ---- TIdCookies ---------------------------------------------------------------------------------

TIdCookies::TIdCookies(TPersistent* AOwner)
    : TCollection(AOwner, [](TCollection* ACollection) -> TCollectionItem* {
        return new TIdCookie(ACollection);
      }) {}

TIdCookies::~TIdCookies() {
  Clear();
}

TIdCookie* TIdCookies::Add() {
  return static_cast<TIdCookie*>(TCollection::Add());
}

TIdCookie* TIdCookies::GetCookie(int AIndex) const {
  return static_cast<TIdCookie*>(Items(AIndex));
}

void TIdCookies::SetCookie(int AIndex, const TIdCookie* AValue) {
  GetCookie(AIndex)->Assign(AValue);
}

void TIdCookies::AddClientCookies(const TStrings& ACookies) {
  for (int i = 0; i < ACookies.Count(); ++i) AddClientCookies(ACookies[i]);
}

void TIdCookies::AddClientCookies(const String& ACookie) {
  String text = Trim(ACookie);
  while (!text.empty()) {
    const String piece = SplitOff(text, u";");
    if (!piece.empty()) AddClientCookie(piece);
  }
}

TIdCookie* TIdCookies::AddClientCookie(const String& ACookie) {
  TIdCookie* cookie = Add();
  if (!cookie->ParseClientCookie(ACookie)) {
    delete cookie;
    return nullptr;
  }
  TWriteLockGuard guard(FRWLock);
  FCookieList.Add(cookie);
  return cookie;
}

TIdCookie* TIdCookies::AddServerCookie(const String& ACookie, const TIdURI& AURI) {
  TIdCookie* cookie = Add();
  if (!cookie->ParseServerCookie(ACookie, AURI) || !AddCookie(cookie, &AURI, true)) {
    delete cookie;
    return nullptr;
  }
  return cookie;
}

void TIdCookies::AddServerCookies(const TStrings& ACookies, const TIdURI& AURI) {
  for (int i = 0; i < ACookies.Count(); ++i) AddServerCookie(ACookies[i], AURI);
}

bool TIdCookies::AddCookie(TIdCookie* ACookie, const TIdURI* AURI, bool AReplaceOld) {
  TWriteLockGuard guard(FRWLock);
  if (AReplaceOld) {
    for (int i = 0; i < FCookieList.Count(); ++i) {
      TIdCookie* old = FCookieList[i];
      if (old == ACookie || !TextEqualsNoCase(old->CookieName(), ACookie->CookieName()) ||
          !TextEqualsNoCase(old->Domain(), ACookie->Domain()) || old->Path() != ACookie->Path()) {
        continue;
      }
      if (AURI && !IsHttpScheme(AURI->Protocol()) && old->HttpOnly()) return false;
      ACookie->SetCreatedAt(old->CreatedAt());
      FCookieList.Delete(i);
      delete old;
      break;
    }
  }
  if (ACookie->IsExpired()) return false;
  if (FCookieList.IndexOfCookie(ACookie) < 0) FCookieList.Add(ACookie);
  return true;
}

void TIdCookies::AddCookies(const TIdCookies* ASource) {
  if (!ASource || ASource == this) return;
  auto& source = const_cast<TIdCookies&>(*ASource);
  TReadLockGuard sourceGuard(source.FRWLock);
  TWriteLockGuard guard(FRWLock);
  for (int i = 0; i < source.FCookieList.Count(); ++i) {
    const TIdCookie* original = source.FCookieList[i];
    TIdCookie* copy = original->CreateSameClass(this);
    try {
      copy->Assign(original);
    } catch (...) {
      delete copy;
      throw;
    }
    FCookieList.Add(copy);
  }
}

void TIdCookies::Assign(const TPersistent* ASource) {
  if (ASource && !dynamic_cast<const TIdCookies*>(ASource)) {
    TCollection::Assign(ASource);
    return;
  }
  // Assigning a collection to itself would clear it and copy nothing back.
  if (ASource == this) return;
  TWriteLockGuard guard(FRWLock);
  Clear();
  AddCookies(static_cast<const TIdCookies*>(ASource));
}

void TIdCookies::Clear() {
  TWriteLockGuard guard(FRWLock);
  FCookieList.Clear();
  TCollection::Clear();
}

int TIdCookies::GetCookieIndex(const String& AName, int AFirstIndex) const {
  return FindCookie(AName, nullptr, AFirstIndex);
}

int TIdCookies::GetCookieIndex(const String& AName, const String& ADomain, int AFirstIndex) const {
  return FindCookie(AName, &ADomain, AFirstIndex);
}

int TIdCookies::FindCookie(const String& AName, const String* ADomain, int AFirstIndex) const {
  for (int i = std::max(AFirstIndex, 0); i < Count(); ++i) {
    const TIdCookie* cookie = GetCookie(i);
    if (TextEqualsNoCase(cookie->CookieName(), AName) &&
        (!ADomain || TextEqualsNoCase(cookie->Domain(), *ADomain))) {
      return i;
    }
  }
  return -1;
}

TIdCookie* TIdCookies::GetCookieByNameAndDomain(const String& AName, const String& ADomain) const {
  const int index = GetCookieIndex(AName, ADomain);
  return index < 0 ? nullptr : GetCookie(index);
}

TIdCookieList* TIdCookies::LockCookieList(TIdCookieAccess AAccessType) {
  if (AAccessType == caRead) {
    FRWLock.BeginRead();
  } else {
    FRWLock.BeginWrite();
  }
  return &FCookieList;
}

void TIdCookies::UnlockCookieList(TIdCookieAccess AAccessType) {
  if (AAccessType == caRead) {
    FRWLock.EndRead();
  } else {
    FRWLock.EndWrite();
  }
}

void TIdCookies::ForgetCookie(const TIdCookie* ACookie) noexcept {
  try {
    TWriteLockGuard guard(FRWLock);
    FCookieList.Remove(ACookie);
  } catch (...) {
    // Only a thread that holds the read side alone is refused the write side; no writer can
    // run meanwhile, and the list must not keep a freed cookie.
    FCookieList.Remove(ACookie);
  }
}

// ---- Matching rules -----------------------------------------------------------------------------

String CanonicalHost(const String& AHost) {
  return AHost;
}

bool DomainMatches(const String& AHost, const String& ADomain) {
  if (AHost.empty() || ADomain.empty()) return false;
  if (TextEqualsNoCase(AHost, ADomain)) return true;
  if (!TextHasSuffix(AHost, ADomain)) return false;
  const std::size_t before = AHost.size() - ADomain.size();
  return before > 0 && AHost[before - 1] == u'.' && IsPlainHostName(AHost);
}

bool IsPlainHostName(const String& AText) {
  return LooksLikeHostName(AText);
}

bool PathMatches(const String& ARequestPath, const String& ACookiePath) {
  if (ARequestPath == ACookiePath) return true;
  if (ARequestPath.size() < ACookiePath.size() ||
      ARequestPath.compare(0, ACookiePath.size(), ACookiePath) != 0) {
    return false;
  }
  return (!ACookiePath.empty() && ACookiePath.back() == u'/') ||
         ARequestPath[ACookiePath.size()] == u'/';
}

bool IsHttpScheme(const String& AScheme) {
  return TextEqualsNoCase(AScheme, u"http") || TextEqualsNoCase(AScheme, u"https");
}

String DefaultCookiePath(const TIdURI& AURI) {
  const String& path = AURI.Path();
  const std::size_t last = path.rfind(u'/');
  if (path.empty() || path.front() != u'/' || last == 0) return u"/";
  return path.substr(0, last);
}

}  // namespace lanvex
