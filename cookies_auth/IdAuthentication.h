// Authentication schemes from the requesting side: a scheme reads the server's challenge
// parameters and produces the value of an Authorization header. A process-wide registry maps
// scheme names (letter case ignored) to their classes; "Basic" is registered from the start.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "platform/Classes.h"
#include "platform/Sync.h"
#include "protocol/IdHeaderList.h"

namespace lanvex {

enum TIdAuthWhatsNext { wnAskTheProgram, wnDoRequest, wnFail };

class TIdAuthentication : public TPersistent {
 public:
  TIdAuthentication();

  String ClassName() const override { return u"TIdAuthentication"; }

  // The challenge parameters and the credentials (as the values "Username" and "Password").
  TIdHeaderList& Params() { return *FParams; }
  // The raw challenge lines; setting copies the given list.
  const TIdHeaderList& AuthParams() const { return *FAuthParams; }
  void SetAuthParams(const TIdHeaderList& AValue) { FAuthParams->Assign(&AValue); }

  String Username() const { return FParams->Values(u"Username"); }
  virtual void SetUsername(const String& AValue) { FParams->SetValues(u"Username", AValue); }
  String Password() const { return FParams->Values(u"Password"); }
  virtual void SetPassword(const String& AValue) { FParams->SetValues(u"Password", AValue); }

  virtual int Steps() const { return 0; }
  int CurrentStep() const { return FCurrentStep; }

  virtual void Reset() { FCurrentStep = 0; }
  virtual void SetRequest(const String& /*AMethod*/, const String& /*AUri*/) {}
  // The value of the Authorization header.
  virtual String Authentication() = 0;
  virtual bool KeepAlive() { return false; }

  // Evaluates the challenge in AuthParams.
  TIdAuthWhatsNext Next() { return EvaluateChallenge(); }

 protected:
  virtual TIdAuthWhatsNext EvaluateChallenge() = 0;
  // The first line of AuthParams that starts with AName (letter case ignored); empty when none.
  String FindChallengeLine(const String& AName) const;

  int FCurrentStep = 0;
  std::unique_ptr<TIdHeaderList> FParams;
  std::unique_ptr<TIdHeaderList> FAuthParams;
  String FCharset;
};

class TIdBasicAuthentication : public TIdAuthentication {
 public:
  String ClassName() const override { return u"TIdBasicAuthentication"; }

  const String& Realm() const { return FRealm; }
  void SetRealm(const String& AValue) { FRealm = AValue; }
  // The charset the credentials are encoded with; set by the challenge.
  const String& Charset() const { return FCharset; }

  int Steps() const override { return 1; }
  // "Basic " and the Base64 form of Username ":" Password, characters encoded with the
  // charset's encoding (the 8-bit encoding for an empty or unknown charset).
  String Authentication() override;

 protected:
  TIdAuthWhatsNext EvaluateChallenge() override;

 private:
  String FRealm;
};

// A class reference of an authentication scheme: makes a new object of the class.
using TIdAuthenticationClass = std::unique_ptr<TIdAuthentication> (*)();

template <class T>
std::unique_ptr<TIdAuthentication> CreateAuthentication() {
  return std::make_unique<T>();
}

// Scheme name -> class, in order of registration.
class TIdAuthSchemeRegistry {
 public:
  // Replaces the class of an existing name, otherwise appends the pair.
  void Register(const String& AName, TIdAuthenticationClass AClass);
  // The class of AName; none when the name is not registered.
  TIdAuthenticationClass Find(const String& AName) const;
  int Count() const;

 private:
  mutable TMutex FLock;
  std::vector<std::pair<String, TIdAuthenticationClass>> FSchemes GUARDED_BY(FLock);
};

// The credentials of a Basic Authorization header as the server reads them: AAuthData is
// Base64-decoded with each byte taken as one character (codes 0 to 255); the user name is the
// text before the first ":", the password all after it (further ":" included). Without any ":"
// the whole text is the user name and the password is empty.
void DecodeBasicCredentials(const String& AAuthData, String& VUsername, String& VPassword);

// The process-wide registry, created on first use with "Basic" registered.
TIdAuthSchemeRegistry& AuthSchemeRegistry();
void RegisterAuthScheme(const String& AName, TIdAuthenticationClass AClass);

}  // namespace lanvex
