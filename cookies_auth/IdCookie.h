// Cookies in both directions: the cookies a request brings in its Cookie headers, the cookies a
// response sends as Set-Cookie lines, and the parsing and matching rules for received
// Set-Cookie values. Names compare without regard to letter case. Nothing here raises for
// malformed input: unreadable pieces are dropped or rejected.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/Classes.h"
#include "platform/DateTime.h"
#include "platform/Sync.h"
#include "protocol/IdURI.h"

namespace lanvex {

class TIdCookies;

// The expiry of a cookie without an expiry attribute: 31 December 9999 23:59:59.999.
TDateTime IdCookieMaxExpiry();

// One cookie, owned by its TIdCookies collection. Destroying it also takes it out of the
// collection's accepted list, under that list's write lock.
class TIdCookie : public TCollectionItem {
 public:
  explicit TIdCookie(TCollection* ACollection = nullptr);
  ~TIdCookie() override;

  String ClassName() const override { return u"TIdCookie"; }
  // From another cookie: every field; anything else as for any collection item.
  void Assign(const TPersistent* ASource) override;

  const String& CookieName() const { return FName; }
  void SetCookieName(const String& AValue) { FName = AValue; }
  const String& Value() const { return FValue; }
  void SetValue(const String& AValue) { FValue = AValue; }
  const String& Domain() const { return FDomain; }
  void SetDomain(const String& AValue) { FDomain = AValue; }
  const String& Path() const { return FPath; }
  void SetPath(const String& AValue) { FPath = AValue; }
  // Local time; 0 means none (a session cookie).
  TDateTime Expires() const { return FExpires; }
  void SetExpires(TDateTime AValue) { FExpires = AValue; }
  bool Secure() const { return FSecure; }
  void SetSecure(bool AValue) { FSecure = AValue; }
  bool HttpOnly() const { return FHttpOnly; }
  void SetHttpOnly(bool AValue) { FHttpOnly = AValue; }
  TDateTime CreatedAt() const { return FCreatedAt; }
  void SetCreatedAt(TDateTime AValue) { FCreatedAt = AValue; }
  TDateTime LastAccessed() const { return FLastAccessed; }
  void SetLastAccessed(TDateTime AValue) { FLastAccessed = AValue; }
  bool HostOnly() const { return FHostOnly; }
  void SetHostOnly(bool AValue) { FHostOnly = AValue; }
  bool Persistent() const { return FPersistent; }
  void SetPersistent(bool AValue) { FPersistent = AValue; }

  // The Set-Cookie value: name=value, then Path, Domain, Secure, HttpOnly, Max-Age (when not
  // negative) and Expires (when set), each only when it has a value.
  virtual String ServerCookie() const;
  String CookieText() const { return ServerCookie(); }
  // name=value.
  virtual String ClientCookie() const;
  // -1 without expiry; otherwise whole seconds from now until Expires (negative once expired).
  std::int64_t MaxAge() const;
  bool IsExpired() const;

  // Whether the cookie may be sent with a request for AURI.
  virtual bool IsAllowed(const TIdURI& AURI, bool SecureOnly) const;
  // The first name=value pair of a Cookie header piece; false when there is none.
  virtual bool ParseClientCookie(const String& ACookieText);
  // A Set-Cookie value received for a request to AURI; false when the cookie has no name, its
  // domain does not match the host, or it is HttpOnly on a scheme other than HTTP(S).
  virtual bool ParseServerCookie(const String& ACookieText, const TIdURI& AURI);

 protected:
  friend class TIdCookies;
  // A new, empty cookie of this object's class in ACollection.
  virtual TIdCookie* CreateSameClass(TIdCookies* ACollection) const;

  String FDomain;
  TDateTime FExpires = 0;
  bool FHttpOnly = false;
  String FName;
  String FPath;
  bool FSecure = false;
  String FValue;
  TDateTime FCreatedAt = 0;
  bool FHostOnly = false;
  TDateTime FLastAccessed = 0;
  bool FPersistent = false;
};

// The accepted cookies of a collection, in order of acceptance; does not own them.
class TIdCookieList {
 public:
  int Count() const { return static_cast<int>(FItems.size()); }
  TIdCookie* Cookies(int AIndex) const { return FItems.at(static_cast<std::size_t>(AIndex)); }
  TIdCookie* operator[](int AIndex) const { return Cookies(AIndex); }
  void Add(TIdCookie* ACookie) { FItems.push_back(ACookie); }
  void Delete(int AIndex) { FItems.erase(FItems.begin() + AIndex); }
  // Removes the first occurrence; nothing when absent.
  void Remove(const TIdCookie* ACookie);
  void Clear() { FItems.clear(); }
  // Position by identity; -1 when absent.
  int IndexOfCookie(const TIdCookie* ACookie) const;

 private:
  std::vector<TIdCookie*> FItems;  // not owned
};

enum TIdCookieAccess { caRead, caReadWrite };

// The cookies of one request or response. Owns every item. The collection order (Add,
// GetCookie, GetCookieIndex) is not locked: one thread uses it. The accepted list is guarded by
// a readers/writer lock that is re-entrant for its writer, since freeing an item takes the write
// lock again.
class TIdCookies : public TCollection {
 public:
  explicit TIdCookies(TPersistent* AOwner = nullptr);
  ~TIdCookies() override;

  String ClassName() const override { return u"TIdCookies"; }

  // A new cookie in the collection only (how response cookies are made).
  TIdCookie* Add();
  TIdCookie* GetCookie(int AIndex) const;
  // Copies AValue into the item at AIndex.
  void SetCookie(int AIndex, const TIdCookie* AValue);
  TIdCookie* operator[](int AIndex) const { return GetCookie(AIndex); }

  // Every line is one Cookie header value.
  void AddClientCookies(const TStrings& ACookies);
  // One Cookie header value: every non-empty piece between ";" becomes a cookie.
  void AddClientCookies(const String& ACookie);
  // The accepted cookie, or none when the text holds no pair.
  TIdCookie* AddClientCookie(const String& ACookie);
  // The accepted cookie, or none when it was rejected or has expired.
  TIdCookie* AddServerCookie(const String& ACookie, const TIdURI& AURI);
  void AddServerCookies(const TStrings& ACookies, const TIdURI& AURI);
  // Accepts ACookie (an item of this collection). With AReplaceOld an accepted cookie of the
  // same name, domain and path is freed first, unless it is HttpOnly and AURI names a scheme
  // other than HTTP(S). An expired cookie is not accepted. Returns whether it was accepted.
  bool AddCookie(TIdCookie* ACookie, const TIdURI* AURI, bool AReplaceOld = true);
  // Copies of the accepted cookies of ASource, accepted here.
  void AddCookies(const TIdCookies* ASource);
  // From none or another cookie collection: Clear, then AddCookies.
  void Assign(const TPersistent* ASource) override;
  // Empties the accepted list, then frees every item.
  void Clear();

  // Collection position of the first item from AFirstIndex on with that name (and domain);
  // -1 when none.
  int GetCookieIndex(const String& AName, int AFirstIndex = 0) const;
  int GetCookieIndex(const String& AName, const String& ADomain, int AFirstIndex = 0) const;
  TIdCookie* GetCookieByNameAndDomain(const String& AName, const String& ADomain) const;

  // Takes the read or write lock and returns the accepted list; release with the same kind.
  // Which side is taken depends on the argument, which the lock analysis cannot follow.
  TIdCookieList* LockCookieList(TIdCookieAccess AAccessType) NO_THREAD_SAFETY_ANALYSIS;
  void UnlockCookieList(TIdCookieAccess AAccessType) NO_THREAD_SAFETY_ANALYSIS;

 private:
  friend class TIdCookie;
  void ForgetCookie(const TIdCookie* ACookie) noexcept;
  // ADomain none: any domain.
  int FindCookie(const String& AName, const String* ADomain, int AFirstIndex) const;

  TReadWriteLock FRWLock;
  TIdCookieList FCookieList GUARDED_BY(FRWLock);
};

// Matching rules of received cookies.
String CanonicalHost(const String& AHost);
bool DomainMatches(const String& AHost, const String& ADomain);
bool IsPlainHostName(const String& AText);
bool PathMatches(const String& ARequestPath, const String& ACookiePath);
bool IsHttpScheme(const String& AScheme);
String DefaultCookiePath(const TIdURI& AURI);

}  // namespace lanvex
