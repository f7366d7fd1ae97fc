// One parsed HTTP request as the command handler sees it: request line, version, peer address,
// decoded document and parameters, body stream, cookies, credentials and session. The request
// loop creates one per request (CreateHeaderInfo), fills it and frees it when the request ends;
// it is used by that connection's worker thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "cookies_auth/IdCookie.h"
#include "http/IdCustomHTTPServerSession.h"
#include "http/IdHTTPHeaderInfo.h"
#include "platform/Owned.h"
#include "platform/Streams.h"

namespace lanvex {

// The request methods the server tells apart.
enum THTTPCommandType { hcUnknown, hcHEAD, hcGET, hcPOST, hcDELETE, hcPUT, hcTRACE, hcOPTION };

class TIdHTTPRequestInfo : public TIdRequestHeaderInfo {
 protected:
  friend class TIdHeaderInfoLifetime;
  // AOwner is the server.
  explicit TIdHTTPRequestInfo(TPersistent* AOwner);

 public:
  ~TIdHTTPRequestInfo() override;

  String ClassName() const override { return u"TIdHTTPRequestInfo"; }

  // Replaces Params with the "&"-separated pieces of AValue, each with "+" turned into a space
  // and then percent-decoded in the encoding of CharSet (8-bit when it has none).
  virtual void DecodeParams(const String& AValue);
  // Whether the request's version is AMajor.AMinor or later.
  bool IsVersionAtLeast(std::int32_t AMajor, std::int32_t AMinor) const;

  // The request's session, or none. Shared: the session stays valid while this record holds it,
  // even if another thread ends it meanwhile.
  const TIdHTTPSessionPtr& Session() const { return FSession; }
  // Set by the server's session step and by the response's CloseSession.
  void SetSession(TIdHTTPSessionPtr AValue) { FSession = std::move(AValue); }

  bool AuthExists() const { return FAuthExists; }
  void SetAuthExists(bool AValue) { FAuthExists = AValue; }
  const String& AuthUsername() const { return FAuthUsername; }
  void SetAuthUsername(const String& AValue) { FAuthUsername = AValue; }
  const String& AuthPassword() const { return FAuthPassword; }
  void SetAuthPassword(const String& AValue) { FAuthPassword = AValue; }
  const String& Command() const { return FCommand; }
  void SetCommand(const String& AValue) { FCommand = AValue; }
  THTTPCommandType CommandType() const { return FCommandType; }
  void SetCommandType(THTTPCommandType AValue) { FCommandType = AValue; }
  TIdCookies* Cookies() const;
  const String& URI() const { return FURI; }
  void SetURI(const String& AValue) { FURI = AValue; }
  TStrings* Params() const { return FParams.get(); }
  const String& RawHTTPCommand() const { return FRawHTTPCommand; }
  void SetRawHTTPCommand(const String& AValue) { FRawHTTPCommand = AValue; }
  const String& RemoteIP() const { return FRemoteIP; }
  void SetRemoteIP(const String& AValue) { FRemoteIP = AValue; }
  const String& Version() const { return FVersion; }
  void SetVersion(const String& AValue) { FVersion = AValue; }
  std::int32_t VersionMajor() const { return FVersionMajor; }
  void SetVersionMajor(std::int32_t AValue) { FVersionMajor = AValue; }
  std::int32_t VersionMinor() const { return FVersionMinor; }
  void SetVersionMinor(std::int32_t AValue) { FVersionMinor = AValue; }

  const String& Document() const { return FDocument; }
  void SetDocument(const String& AValue) { FDocument = AValue; }
  // The body. Owned: the record frees whatever stream it holds when it is destroyed.
  // SetPostStream replaces the reference without freeing the previous stream; whoever replaces
  // or clears it decides about the old one.
  TStream* PostStream() const { return FPostStream.Get(); }
  void SetPostStream(TStream* AValue) { FPostStream.Replace(AValue); }
  const String& UnparsedParams() const { return FUnparsedParams; }
  void SetUnparsedParams(const String& AValue) { FUnparsedParams = AValue; }
  const String& FormParams() const { return FFormParams; }
  void SetFormParams(const String& AValue) { FFormParams = AValue; }
  const String& QueryParams() const { return FQueryParams; }
  void SetQueryParams(const String& AValue) { FQueryParams = AValue; }

 protected:
  bool FAuthExists = false;
  mutable std::unique_ptr<TIdCookies> FCookies;  // made on first use: most requests send none
  std::unique_ptr<TStringList> FParams;
  TMaybeOwned<TStream> FPostStream{true};  // see PostStream
  String FRawHTTPCommand;
  String FRemoteIP;
  TIdHTTPSessionPtr FSession;
  String FDocument;
  String FURI;
  String FCommand;
  String FVersion;
  std::int32_t FVersionMajor = -1;
  std::int32_t FVersionMinor = -1;
  String FAuthUsername;
  String FAuthPassword;
  String FUnparsedParams;
  String FQueryParams;
  String FFormParams;
  THTTPCommandType FCommandType = hcUnknown;
};

}  // namespace lanvex
