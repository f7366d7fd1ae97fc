/*
 * Parses Cookie header pieces into name/value pairs and Set-Cookie values into cookies with
 * expiry, domain, path and flags, and keeps them in a collection. A TIdCookies collection owns
 * every TIdCookie item, while its accepted list holds the items that passed parsing and, for
 * server cookies, the replacement and expiry checks. Changes to that list go through the
 * collection's readers/writer lock. A cookie's destructor takes the write lock again to remove
 * itself, so deleting an item while holding the lock relies on the lock being re-entrant for its
 * writer.
 */
#include "cookies_auth/IdCookie.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "base/IdGlobal.h"
#include "protocol/IdGlobalProtocols.h"
#include "protocol/IdGlobalProtocolsDate.h"

namespace lanvex {

namespace {

constexpr Char Id_Quote = u'"';

struct TCookiePair {
  String Name;
  String Value;
};

// Name/value pairs of a Cookie header text.
std::vector<TCookiePair> SplitCookiePairs(const String& AText) {
  std::vector<TCookiePair> LResult;
  String LText = Trim(AText);
  while (!LText.empty()) {
    // Whichever of '=' and ';' comes first decides whether the entry has a value: in "a; b=2" the
    // ';' comes first, so a gets an empty value.
    const std::size_t LSep = LText.find_first_of(u"=;");
    if (LSep == String::npos) {
      // No "=": the whole rest is one entry without a name.
      LResult.push_back({});
      break;
    }
    const bool LHasValue = LText[LSep] == u'=';
    TCookiePair LPair{TrimRight(StringView(LText).substr(0, LSep)), String()};
    LText = TrimLeft(StringView(LText).substr(LSep + 1));
    if (LHasValue && !LText.empty()) {
      if (LText.front() == Id_Quote) {
        // A quoted value ends at the next quote, and anything after it up to ';' is dropped: a="x
        // y" z; b=2 gives a = x y and b = 2. Without a closing quote, the rest of the text is the
        // value.
        const std::size_t LClose = LText.find(Id_Quote, 1);
        LPair.Value = LText.substr(1, LClose == String::npos ? String::npos : LClose - 1);
        const std::size_t LSemi = LClose == String::npos ? String::npos : LText.find(u';', LClose);
        LText = LSemi == String::npos ? String() : LText.substr(LSemi + 1);
      } else {
        const std::size_t LSemi = LText.find(u';');
        LPair.Value = Trim(StringView(LText).substr(0, LSemi));
        LText = LSemi == String::npos ? String() : LText.substr(LSemi + 1);
      }
      LText = TrimLeft(LText);
    }
    // Entries with an empty name, such as "=v", are dropped.
    if (!LPair.Name.empty()) LResult.push_back(std::move(LPair));
  }
  return LResult;
}

// One attribute of a Set-Cookie value; expiry moments travel as date-times.
struct TCookieAttribute {
  String Name;
  String Value;
  TDateTime Moment = 0;
};
using TCookieAttributes = std::vector<TCookieAttribute>;

const TCookieAttribute* LastAttribute(const TCookieAttributes& AList, StringView AName) {
  // Searched from the end, so when an attribute repeats, the last one wins.
  for (auto LIt = AList.rbegin(); LIt != AList.rend(); ++LIt) {
    if (LIt->Name == AName) return &*LIt;
  }
  return nullptr;
}

String UnquoteCookieValue(const String& AValue) {
  return !AValue.empty() && AValue.front() == Id_Quote ? StripQuotes(AValue) : AValue;
}

// Now plus ASeconds; a negative count gives 1 January of year 1. Counts beyond what a date-time
// can hold stop at the largest expiry.
TDateTime ExpiryAfterSeconds(std::int64_t ASeconds) {
  if (ASeconds < 0) return EncodeDate(1, 1, 1);
  // TDateTime counts days, so the seconds are divided by the seconds of one day; a year-1 date
  // lies before any Now(), so a negative count is already expired.
  const TDateTime LResult = Now() + static_cast<double>(ASeconds) / Id_SecsPerDay;
  return std::min(LResult, IdCookieMaxExpiry());
}

void AddExpiryAttribute(TCookieAttributes& VList, const char16_t* AName, const String& AValue,
                        bool AAcceptDate) {
  std::int64_t LSeconds = 0;
  // A whole number counts as seconds from now for Expires as well as for Max-Age; only Expires
  // falls back to reading a date, and a date that reads as 0 is left out.
  if (TryStrToInt64(AValue, LSeconds)) {
    VList.push_back({AName, String(), ExpiryAfterSeconds(LSeconds)});
  } else if (AAcceptDate) {
    const TDateTime LMoment = CookieDateToLocal(AValue);
    if (LMoment != 0) VList.push_back({AName, String(), LMoment});
  }
}

// The name=value entry first, then the attributes understood, in order. Empty when the text
// has no "=" or an empty name.
TCookieAttributes SplitSetCookieText(const String& AText, const TIdURI& AURI) {
  TCookieAttributes LResult;
  const std::size_t LSemi = AText.find(u';');
  const String LNameValue = AText.substr(0, LSemi);
  // The leading ';' is kept, so each pass of the loop below drops exactly one separator before it
  // reads the next attribute.
  String LAttributes = LSemi == String::npos ? String() : AText.substr(LSemi);

  const std::size_t LEq = LNameValue.find(u'=');
  if (LEq == String::npos) return LResult;
  const String LName = Trim(StringView(LNameValue).substr(0, LEq));
  if (LName.empty()) return LResult;
  LResult.push_back({LName, UnquoteCookieValue(Trim(StringView(LNameValue).substr(LEq + 1)))});

  while (!LAttributes.empty()) {
    LAttributes.erase(0, 1);
    const std::size_t LNext = LAttributes.find(u';');
    const String LAttribute = LAttributes.substr(0, LNext);
    LAttributes = LNext == String::npos ? String() : LAttributes.substr(LNext);

    const std::size_t LAeq = LAttribute.find(u'=');
    const String LAttrName = Trim(StringView(LAttribute).substr(0, LAeq));
    const String LAttrValue =
        LAeq == String::npos ? String()
                             : UnquoteCookieValue(Trim(StringView(LAttribute).substr(LAeq + 1)));

    // Names compare without letter case and are stored in capitals for LastAttribute; unknown
    // attributes are ignored.
    if (TextEqualsNoCase(LAttrName, u"Expires")) {
      AddExpiryAttribute(LResult, u"EXPIRES", LAttrValue, true);
    } else if (TextEqualsNoCase(LAttrName, u"Max-Age")) {
      AddExpiryAttribute(LResult, u"MAX-AGE", LAttrValue, false);
    } else if (TextEqualsNoCase(LAttrName, u"Domain")) {
      if (!LAttrValue.empty()) {
        // Domain=.Example.com:8080 becomes example.com. An empty Domain adds nothing, so an
        // earlier Domain stays in effect.
        String LDomain = LAttrValue.front() == u'.' ? LAttrValue.substr(1) : LAttrValue;
        LDomain = LDomain.substr(0, LDomain.find(u':'));
        LResult.push_back({u"DOMAIN", AnsiLowerCase(LDomain)});
      }
    } else if (TextEqualsNoCase(LAttrName, u"Path")) {
      const bool LUsable = !LAttrValue.empty() && LAttrValue.front() == u'/';
      // A Path that does not start with '/' is still recorded, as the request's default path, so
      // it overrides any earlier Path.
      LResult.push_back({u"PATH", LUsable ? LAttrValue : DefaultCookiePath(AURI)});
    } else if (TextEqualsNoCase(LAttrName, u"Secure")) {
      LResult.push_back({u"SECURE", String()});
    } else if (TextEqualsNoCase(LAttrName, u"HttpOnly")) {
      LResult.push_back({u"HTTPONLY", String()});
    }
  }
  return LResult;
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
  static const TDateTime LValue = EncodeDateTime(9999, 12, 31, 23, 59, 59, 999);
  return LValue;
}

// ---- TIdCookie ----------------------------------------------------------------------------------

TIdCookie::TIdCookie(TCollection* ACollection)
    : TCollectionItem(ACollection), FCreatedAt(Now()), FLastAccessed(FCreatedAt) {}

TIdCookie::~TIdCookie() {
  // Only a cookie inside a TIdCookies collection can be in an accepted list; removing it keeps the
  // list from holding a freed pointer.
  if (auto* LCookies = dynamic_cast<TIdCookies*>(Collection())) LCookies->ForgetCookie(this);
}

void TIdCookie::Assign(const TPersistent* ASource) {
  const auto* LSource = dynamic_cast<const TIdCookie*>(ASource);
  if (!LSource) {
    TCollectionItem::Assign(ASource);
    return;
  }
  FDomain = LSource->FDomain;
  FExpires = LSource->FExpires;
  FHttpOnly = LSource->FHttpOnly;
  FName = LSource->FName;
  FPath = LSource->FPath;
  FSecure = LSource->FSecure;
  FValue = LSource->FValue;
  FCreatedAt = LSource->FCreatedAt;
  FHostOnly = LSource->FHostOnly;
  FLastAccessed = LSource->FLastAccessed;
  FPersistent = LSource->FPersistent;
}

TIdCookie* TIdCookie::CreateSameClass(TIdCookies* ACollection) const {
  return new TIdCookie(ACollection);
}

String TIdCookie::ServerCookie() const {
  String LResult = FName + u"=" + FValue;
  AppendCookieAttribute(LResult, u"Path", FPath);
  AppendCookieAttribute(LResult, u"Domain", FDomain);
  if (FSecure) AppendCookieFlag(LResult, u"Secure");
  if (FHttpOnly) AppendCookieFlag(LResult, u"HttpOnly");
  // An expired cookie has a negative Max-Age, so its text carries only Expires.
  const std::int64_t LMaxAge = MaxAge();
  if (LMaxAge >= 0) AppendCookieAttribute(LResult, u"Max-Age", IntToStr(LMaxAge));
  if (FExpires != 0)
    AppendCookieAttribute(LResult, u"Expires", FormatCookieDateLocal(FExpires, true));
  return LResult;
}

String TIdCookie::ClientCookie() const {
  return FName + u"=" + FValue;
}

std::int64_t TIdCookie::MaxAge() const {
  if (FExpires == 0) return -1;
  // trunc rounds toward zero, so anything less than a second on either side of now gives 0.
  const double LSeconds = std::trunc((FExpires - Now()) * Id_SecsPerDay);
  // Far beyond any date-time a cookie can carry; kept inside the integer's range.
  constexpr double LLimit = 9.0e18;
  return static_cast<std::int64_t>(std::clamp(LSeconds, -LLimit, LLimit));
}

bool TIdCookie::IsExpired() const {
  return FExpires != 0 && Now() > FExpires;
}

bool TIdCookie::IsAllowed(const TIdURI& AURI, bool SecureOnly) const {
  // A host-only cookie needs the exact host; otherwise any host under the domain matches.
  const bool LHostMatches =
      FHostOnly ? TextEqualsNoCase(AURI.Host(), FDomain) : DomainMatches(AURI.Host(), FDomain);
  return LHostMatches && PathMatches(AURI.Path() + AURI.Document(), FPath) &&
         (!FSecure || SecureOnly) && (!FHttpOnly || IsHttpScheme(AURI.Protocol()));
}

bool TIdCookie::ParseClientCookie(const String& ACookieText) {
  const std::vector<TCookiePair> LPairs = SplitCookiePairs(ACookieText);
  if (LPairs.empty()) return false;
  FName = LPairs.front().Name;
  FValue = LPairs.front().Value;
  return true;
}

bool TIdCookie::ParseServerCookie(const String& ACookieText, const TIdURI& AURI) {
  const TCookieAttributes LAttributes = SplitSetCookieText(ACookieText, AURI);
  if (LAttributes.empty()) return false;
  FName = LAttributes.front().Name;
  FValue = LAttributes.front().Value;
  const TCookieAttributes LRest(LAttributes.begin() + 1, LAttributes.end());
  FCreatedAt = Now();
  FLastAccessed = FCreatedAt;

  // Max-Age wins over Expires wherever each of them appears in the text.
  const TCookieAttribute* LExpiry = LastAttribute(LRest, u"MAX-AGE");
  if (!LExpiry) LExpiry = LastAttribute(LRest, u"EXPIRES");
  FPersistent = LExpiry != nullptr;
  // Without an expiry attribute the cookie is not persistent but still gets the largest expiry,
  // not 0, so MaxAge and ServerCookie report that date.
  FExpires = LExpiry ? LExpiry->Moment : IdCookieMaxExpiry();

  const TCookieAttribute* LDomain = LastAttribute(LRest, u"DOMAIN");
  // No Domain, or an empty one, makes a host-only cookie for the request host; a Domain that the
  // host does not fall under rejects the cookie.
  if (!LDomain || LDomain->Value.empty()) {
    FHostOnly = true;
    FDomain = CanonicalHost(AURI.Host());
  } else if (DomainMatches(AURI.Host(), LDomain->Value)) {
    FHostOnly = false;
    FDomain = LDomain->Value;
  } else {
    return false;
  }

  const TCookieAttribute* LPath = LastAttribute(LRest, u"PATH");
  FPath = LPath ? LPath->Value : DefaultCookiePath(AURI);
  FSecure = LastAttribute(LRest, u"SECURE") != nullptr;
  FHttpOnly = LastAttribute(LRest, u"HTTPONLY") != nullptr;
  return !FHttpOnly || IsHttpScheme(AURI.Protocol());
}

// ---- TIdCookieList ------------------------------------------------------------------------------

void TIdCookieList::Remove(const TIdCookie* ACookie) {
  const int LIndex = IndexOfCookie(ACookie);
  if (LIndex >= 0) Delete(LIndex);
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
        // Every item the collection creates, including those made through Add, is a TIdCookie.
        return new TIdCookie(ACollection);
      }) {}

TIdCookies::~TIdCookies() {
  // Clear empties the accepted list before freeing the items, so no item destructor finds itself
  // still listed.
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
  String LText = Trim(ACookie);
  while (!LText.empty()) {
    const String LPiece = SplitOff(LText, u";");
    if (!LPiece.empty()) AddClientCookie(LPiece);
  }
}

TIdCookie* TIdCookies::AddClientCookie(const String& ACookie) {
  // The item is created in the collection first, because parsing works on it; a rejected one is
  // deleted, and its destructor finds nothing to remove from the accepted list.
  TIdCookie* LCookie = Add();
  if (!LCookie->ParseClientCookie(ACookie)) {
    delete LCookie;
    return nullptr;
  }
  // Client cookies bypass AddCookie, so there is no replacement and no expiry check.
  TWriteLockGuard LGuard(FRWLock);
  FCookieList.Add(LCookie);
  return LCookie;
}

TIdCookie* TIdCookies::AddServerCookie(const String& ACookie, const TIdURI& AURI) {
  TIdCookie* LCookie = Add();
  // A rejected or expired cookie is deleted here. A Set-Cookie with Max-Age=-1 therefore frees the
  // accepted cookie of the same name, domain and path, and is not kept itself.
  if (!LCookie->ParseServerCookie(ACookie, AURI) || !AddCookie(LCookie, &AURI, true)) {
    delete LCookie;
    return nullptr;
  }
  return LCookie;
}

void TIdCookies::AddServerCookies(const TStrings& ACookies, const TIdURI& AURI) {
  for (int i = 0; i < ACookies.Count(); ++i) AddServerCookie(ACookies[i], AURI);
}

bool TIdCookies::AddCookie(TIdCookie* ACookie, const TIdURI* AURI, bool AReplaceOld) {
  TWriteLockGuard LGuard(FRWLock);
  if (AReplaceOld) {
    for (int i = 0; i < FCookieList.Count(); ++i) {
      TIdCookie* LOld = FCookieList[i];
      // Name and domain compare without letter case, the path exactly; the cookie being added is
      // skipped so that it cannot replace itself.
      if (LOld == ACookie || !TextEqualsNoCase(LOld->CookieName(), ACookie->CookieName()) ||
          !TextEqualsNoCase(LOld->Domain(), ACookie->Domain()) || LOld->Path() != ACookie->Path()) {
        continue;
      }
      // Without AURI this protection does not apply; on refusal ACookie stays in the collection,
      // and AddServerCookie then deletes it.
      if (AURI && !IsHttpScheme(AURI->Protocol()) && LOld->HttpOnly()) return false;
      // The replacement keeps the creation time of the cookie it replaces.
      ACookie->SetCreatedAt(LOld->CreatedAt());
      FCookieList.Delete(i);
      // LOld is already out of the list, so its destructor's ForgetCookie, which takes the write
      // lock again under this guard, removes nothing. Only the first match is replaced.
      delete LOld;
      break;
    }
  }
  if (ACookie->IsExpired()) return false;
  // The identity check keeps a cookie that is added twice from being listed twice.
  if (FCookieList.IndexOfCookie(ACookie) < 0) FCookieList.Add(ACookie);
  return true;
}

void TIdCookies::AddCookies(const TIdCookies* ASource) {
  if (!ASource || ASource == this) return;
  // Taking the source's lock changes that lock, so the const source is cast to allow it.
  auto& LSource = const_cast<TIdCookies&>(*ASource);
  TReadLockGuard LSourceGuard(LSource.FRWLock);
  TWriteLockGuard LGuard(FRWLock);
  for (int i = 0; i < LSource.FCookieList.Count(); ++i) {
    const TIdCookie* LOriginal = LSource.FCookieList[i];
    // Copies belong to this collection and are accepted without replacement or expiry checks;
    // unique_ptr frees a copy if Assign throws.
    std::unique_ptr<TIdCookie> LCopy(LOriginal->CreateSameClass(this));
    LCopy->Assign(LOriginal);
    FCookieList.Add(LCopy.release());
  }
}

void TIdCookies::Assign(const TPersistent* ASource) {
  // A null source goes on to Clear and to an AddCookies that copies nothing, which leaves this
  // collection empty.
  if (ASource && !dynamic_cast<const TIdCookies*>(ASource)) {
    TCollection::Assign(ASource);
    return;
  }
  // Assigning a collection to itself would clear it and copy nothing back.
  if (ASource == this) return;
  TWriteLockGuard LGuard(FRWLock);
  Clear();
  AddCookies(static_cast<const TIdCookies*>(ASource));
}

void TIdCookies::Clear() {
  TWriteLockGuard LGuard(FRWLock);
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
  // A negative start counts as 0; the search runs over the collection order, not the accepted
  // list, and takes no lock.
  for (int i = std::max(AFirstIndex, 0); i < Count(); ++i) {
    const TIdCookie* LCookie = GetCookie(i);
    if (TextEqualsNoCase(LCookie->CookieName(), AName) &&
        (!ADomain || TextEqualsNoCase(LCookie->Domain(), *ADomain))) {
      return i;
    }
  }
  return -1;
}

TIdCookie* TIdCookies::GetCookieByNameAndDomain(const String& AName, const String& ADomain) const {
  const int LIndex = GetCookieIndex(AName, ADomain);
  return LIndex < 0 ? nullptr : GetCookie(LIndex);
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
    TWriteLockGuard LGuard(FRWLock);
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
  const std::size_t LBefore = AHost.size() - ADomain.size();
  return LBefore > 0 && AHost[LBefore - 1] == u'.' && IsPlainHostName(AHost);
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
  // Once the equal case is past, the request path is strictly longer, so indexing at the cookie
  // path's length stays in range: cookie /docs matches /docs/a but not /docsx, and cookie /docs/
  // matches /docs/a.
  return (!ACookiePath.empty() && ACookiePath.back() == u'/') ||
         ARequestPath[ACookiePath.size()] == u'/';
}

bool IsHttpScheme(const String& AScheme) {
  return TextEqualsNoCase(AScheme, u"http") || TextEqualsNoCase(AScheme, u"https");
}

String DefaultCookiePath(const TIdURI& AURI) {
  const String& LPath = AURI.Path();
  const std::size_t LLast = LPath.rfind(u'/');
  // /a/b/ gives /a/b, while /a, an empty path or a path not starting with '/' gives /.
  if (LPath.empty() || LPath.front() != u'/' || LLast == 0) return u"/";
  return LPath.substr(0, LLast);
}

}  // namespace lanvex
