// The headers of an HTTP message as typed fields: ParseHeaders reads them from the raw header
// list, BuildHeaders writes a fresh raw list from them. Entity headers are shared by requests
// and responses; the byte ranges of a Range header have their own small collection.
// Records are used by one thread at a time. Create them with CreateHeaderInfo<T>(...), which runs
// the most-derived Clear once the object is whole.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "cookies_auth/IdAuthentication.h"
#include "platform/Classes.h"
#include "platform/DateTime.h"
#include "protocol/IdHeaderList.h"

namespace lanvex {

class TIdEntityRanges;

// One range of a Range header; -1 marks an absent number.
class TIdEntityRange : public TCollectionItem {
 public:
  explicit TIdEntityRange(TCollection* ACollection = nullptr);

  String ClassName() const override { return u"TIdEntityRange"; }
  void Assign(const TPersistent* ASource) override;

  std::int64_t StartPos() const { return FStartPos; }
  void SetStartPos(std::int64_t AValue) { FStartPos = AValue; }
  std::int64_t EndPos() const { return FEndPos; }
  void SetEndPos(std::int64_t AValue) { FEndPos = AValue; }
  std::int64_t SuffixLength() const { return FSuffixLength; }
  void SetSuffixLength(std::int64_t AValue) { FSuffixLength = AValue; }

  // "a-b", "a-" or "-n"; empty when nothing is set.
  String Text() const;
  void SetText(const String& AValue);

 private:
  std::int64_t FStartPos = -1;
  std::int64_t FEndPos = -1;
  std::int64_t FSuffixLength = -1;
};

// The ranges of a Range header ("bytes=0-99,200-,-50"); owns its ranges.
class TIdEntityRanges : public TCollection {
 public:
  explicit TIdEntityRanges(TPersistent* AOwner);

  String ClassName() const override { return u"TIdEntityRanges"; }
  // From other ranges: the units and a copy of every range.
  void Assign(const TPersistent* ASource) override;

  TIdEntityRange* Add();
  TIdEntityRange* GetRange(int AIndex) const;
  void SetRange(int AIndex, const TIdEntityRange* AValue);
  TIdEntityRange* Ranges(int AIndex) const { return GetRange(AIndex); }

  String Text() const;
  void SetText(const String& AValue);
  const String& Units() const { return FUnits; }
  // Trimmed; empty becomes "bytes".
  void SetUnits(const String& AValue);

 private:
  String FUnits = u"bytes";
};

// The one place that makes header records; reached only through CreateHeaderInfo.
class TIdHeaderInfoLifetime {
  // Constructs T, then runs its second construction step. If that raises, the object is freed
  // and the failure passes on.
  template <class T, class... A>
  static std::unique_ptr<T> Create(A&&... AArgs) {
    // Code outside could otherwise make a record whose most-derived Clear never ran.
    static_assert(!Id_PubliclyConstructible<T, A...>,
                  "a header record's constructors must be protected (friend "
                  "TIdHeaderInfoLifetime)");
    std::unique_ptr<T> LRecord(new T(std::forward<A>(AArgs)...));
    LRecord->AfterConstruction();
    return LRecord;
  }

  template <class T, class... A>
  friend std::unique_ptr<T> CreateHeaderInfo(A&&... AArgs);
};

// The headers every message has. Dates are local date-times, 0 meaning none.
class TIdEntityHeaderInfo : public TPersistent {
 protected:
  // Only TIdHeaderInfoLifetime (CreateHeaderInfo) constructs a record; a class that declares
  // its own constructor names it a friend as well.
  friend class TIdHeaderInfoLifetime;
  explicit TIdEntityHeaderInfo(TPersistent* AOwner);
  // The second construction step: the most-derived Clear.
  virtual void AfterConstruction() { Clear(); }

 public:
  ~TIdEntityHeaderInfo() override;

  String ClassName() const override { return u"TIdEntityHeaderInfo"; }

  virtual void ParseHeaders();
  virtual void BuildHeaders();
  virtual void Clear();

  // The first component up the owner chain; none when there is none.
  TComponent* OwnerComponent() const;
  TPersistent* Owner() const { return FOwner; }
  TPersistent* GetOwner() const override { return FOwner; }

  const String& CacheControl() const { return FCacheControl; }
  void SetCacheControl(const String& AValue) { FCacheControl = AValue; }
  const String& CharSet() const { return FCharSet; }
  void SetCharSet(const String& AValue) { FCharSet = AValue; }
  const String& Connection() const { return FConnection; }
  void SetConnection(const String& AValue) { FConnection = AValue; }
  const String& ContentDisposition() const { return FContentDisposition; }
  void SetContentDisposition(const String& AValue) { FContentDisposition = AValue; }
  const String& ContentEncoding() const { return FContentEncoding; }
  void SetContentEncoding(const String& AValue) { FContentEncoding = AValue; }
  const String& ContentLanguage() const { return FContentLanguage; }
  void SetContentLanguage(const String& AValue) { FContentLanguage = AValue; }
  std::int64_t ContentLength() const { return FContentLength; }
  // Also sets HasContentLength to whether AValue is 0 or more.
  void SetContentLength(std::int64_t AValue);
  std::int64_t ContentRangeEnd() const { return FContentRangeEnd; }
  void SetContentRangeEnd(std::int64_t AValue) { FContentRangeEnd = AValue; }
  std::int64_t ContentRangeStart() const { return FContentRangeStart; }
  void SetContentRangeStart(std::int64_t AValue) { FContentRangeStart = AValue; }
  std::int64_t ContentRangeInstanceLength() const { return FContentRangeInstanceLength; }
  void SetContentRangeInstanceLength(std::int64_t AValue) { FContentRangeInstanceLength = AValue; }
  const String& ContentRangeUnits() const { return FContentRangeUnits; }
  void SetContentRangeUnits(const String& AValue) { FContentRangeUnits = AValue; }
  // The media type without its charset parameter.
  const String& ContentType() const { return FContentType; }
  // Splits off a charset parameter into CharSet; text types without one get a default charset.
  void SetContentType(const String& AValue);
  const String& ContentVersion() const { return FContentVersion; }
  void SetContentVersion(const String& AValue) { FContentVersion = AValue; }
  TIdHeaderList* CustomHeaders() const { return ListOnDemand(FCustomHeaders, true); }
  void SetCustomHeaders(const TIdHeaderList* AValue) { CustomHeaders()->Assign(AValue); }
  TDateTime Date() const { return FDate; }
  void SetDate(TDateTime AValue) { FDate = AValue; }
  const String& ETag() const { return FETag; }
  void SetETag(const String& AValue) { FETag = AValue; }
  TDateTime Expires() const { return FExpires; }
  void SetExpires(TDateTime AValue) { FExpires = AValue; }
  TDateTime LastModified() const { return FLastModified; }
  void SetLastModified(TDateTime AValue) { FLastModified = AValue; }
  const String& Pragma() const { return FPragma; }
  void SetPragma(const String& AValue) { FPragma = AValue; }
  const String& TransferEncoding() const { return FTransferEncoding; }
  void SetTransferEncoding(const String& AValue) { FTransferEncoding = AValue; }

  bool HasContentLength() const { return FHasContentLength; }
  bool HasContentRange() const { return FContentRangeEnd >= 0; }
  bool HasContentRangeInstance() const { return FContentRangeInstanceLength >= 0; }
  // The raw header lines; a list a written header left to be made is built on this first read.
  TIdHeaderList* RawHeaders() const {
    if (FRawHeadersPending) BuildPendingRawHeaders();
    return FRawHeaders.get();
  }

 protected:
  void AssignTo(TPersistent* ADest) const override;
  // What SetContentType(AMediaType + "; charset=" + ACharSet) sets, for a plain media type and
  // charset of this program's own, without parsing them again.
  void SetPlainContentType(const String& AMediaType, const String& ACharSet);
  // A list most records never use, made on first use: records are made for every request.
  static TIdHeaderList* ListOnDemand(std::unique_ptr<TIdHeaderList>& VList, bool AFolded);
  // A Content-Type without parameters or line breaks, which BuildHeaders writes without parsing.
  bool ContentTypeIsPlain() const;
  // The Content-Type value BuildHeaders writes for a plain one (see ContentTypeIsPlain).
  String PlainContentTypeValue() const;
  // BuildHeaders on a record whose header was composed without its raw list.
  void BuildPendingRawHeaders() const;

  TPersistent* FOwner;  // not owned
  String FCacheControl;
  std::unique_ptr<TIdHeaderList> FRawHeaders;
  String FCharSet;
  String FConnection;
  String FContentDisposition;
  String FContentEncoding;
  String FContentLanguage;
  std::int64_t FContentLength = -1;
  std::int64_t FContentRangeEnd = -1;
  std::int64_t FContentRangeStart = -1;
  std::int64_t FContentRangeInstanceLength = -1;
  String FContentRangeUnits;
  String FContentType;
  String FContentVersion;
  mutable std::unique_ptr<TIdHeaderList> FCustomHeaders;  // see ListOnDemand
  TDateTime FDate = 0;
  TDateTime FExpires = 0;
  String FETag;
  TDateTime FLastModified = 0;
  String FPragma;
  bool FHasContentLength = false;
  String FTransferEncoding;
  // Set when the raw list no longer matches what went out and is to be built on first read.
  mutable bool FRawHeadersPending = false;
};

// The text every request record starts with as its User-Agent. Set it before any request record
// is created; it is read without a lock.
String GIdDefaultUserAgent();
void SetIdDefaultUserAgent(const String& AValue);

class TIdRequestHeaderInfo : public TIdEntityHeaderInfo {
 protected:
  friend class TIdHeaderInfoLifetime;
  explicit TIdRequestHeaderInfo(TPersistent* AOwner);

 public:
  static constexpr char16_t Id_DefaultAccept[] =
      u"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";

  ~TIdRequestHeaderInfo() override;

  String ClassName() const override { return u"TIdRequestHeaderInfo"; }

  void ParseHeaders() override;
  // The headers of an outgoing request (the server never sends one).
  void BuildHeaders() override;
  void Clear() override;

  const String& Accept() const { return FAccept; }
  void SetAccept(const String& AValue) { FAccept = AValue; }
  const String& AcceptCharSet() const { return FAcceptCharSet; }
  void SetAcceptCharSet(const String& AValue) { FAcceptCharSet = AValue; }
  const String& AcceptEncoding() const { return FAcceptEncoding; }
  void SetAcceptEncoding(const String& AValue) { FAcceptEncoding = AValue; }
  const String& AcceptLanguage() const { return FAcceptLanguage; }
  void SetAcceptLanguage(const String& AValue) { FAcceptLanguage = AValue; }
  bool BasicAuthentication() const { return FBasicByDefault; }
  void SetBasicAuthentication(bool AValue) { FBasicByDefault = AValue; }
  const String& Host() const { return FHost; }
  void SetHost(const String& AValue) { FHost = AValue; }
  const String& From() const { return FFrom; }
  void SetFrom(const String& AValue) { FFrom = AValue; }
  const String& Password() const { return FPassword; }
  void SetPassword(const String& AValue) { FPassword = AValue; }
  const String& Referer() const { return FReferer; }
  void SetReferer(const String& AValue) { FReferer = AValue; }
  const String& UserAgent() const { return FUserAgent; }
  void SetUserAgent(const String& AValue) { FUserAgent = AValue; }
  const String& Username() const { return FUserName; }
  void SetUsername(const String& AValue) { FUserName = AValue; }
  const String& ProxyConnection() const { return FProxyConnection; }
  void SetProxyConnection(const String& AValue) { FProxyConnection = AValue; }
  String Range() const { return FRanges ? FRanges->Text() : String(); }
  void SetRange(const String& AValue) { Ranges()->SetText(AValue); }
  TIdEntityRanges* Ranges() const;
  void SetRanges(const TIdEntityRanges* AValue) { Ranges()->Assign(AValue); }
  const String& MethodOverride() const { return FMethodOverride; }
  void SetMethodOverride(const String& AValue) { FMethodOverride = AValue; }
  const String& Expect() const { return FExpect; }
  void SetExpect(const String& AValue) { FExpect = AValue; }
  TIdAuthentication* Authentication() const { return FAuthentication.get(); }
  // Takes ownership; the previous object is freed.
  void SetAuthentication(std::unique_ptr<TIdAuthentication> AValue) {
    FAuthentication = std::move(AValue);
  }

 protected:
  void AssignTo(TPersistent* ADest) const override;

  String FAccept;
  String FAcceptCharSet;
  String FAcceptEncoding;
  String FAcceptLanguage;
  String FExpect;
  String FFrom;
  String FPassword;
  String FReferer;
  String FUserAgent;
  String FUserName;
  String FHost;
  String FProxyConnection;
  mutable std::unique_ptr<TIdEntityRanges> FRanges;  // made on first use, as ListOnDemand
  bool FBasicByDefault = false;
  std::unique_ptr<TIdAuthentication> FAuthentication;
  String FMethodOverride;
};

class TIdResponseHeaderInfo : public TIdEntityHeaderInfo {
 protected:
  friend class TIdHeaderInfoLifetime;
  explicit TIdResponseHeaderInfo(TPersistent* AOwner);

 public:
  ~TIdResponseHeaderInfo() override;

  String ClassName() const override { return u"TIdResponseHeaderInfo"; }

  void ParseHeaders() override;
  void BuildHeaders() override;
  void Clear() override;

  const String& AcceptPatch() const { return FAcceptPatch; }
  void SetAcceptPatch(const String& AValue) { FAcceptPatch = AValue; }
  const String& AcceptRanges() const { return FAcceptRanges; }
  void SetAcceptRanges(const String& AValue) { FAcceptRanges = AValue; }
  const String& Location() const { return FLocation; }
  void SetLocation(const String& AValue) { FLocation = AValue; }
  const String& ProxyConnection() const { return FProxyConnection; }
  void SetProxyConnection(const String& AValue) { FProxyConnection = AValue; }
  TIdHeaderList* ProxyAuthenticate() const { return ListOnDemand(FProxyAuthenticate, false); }
  void SetProxyAuthenticate(const TIdHeaderList* AValue) { ProxyAuthenticate()->Assign(AValue); }
  TIdHeaderList* WWWAuthenticate() const { return ListOnDemand(FWWWAuthenticate, false); }
  void SetWWWAuthenticate(const TIdHeaderList* AValue) { WWWAuthenticate()->Assign(AValue); }
  const String& Server() const { return FServer; }
  void SetServer(const String& AValue) { FServer = AValue; }

 protected:
  // The Content-Range value BuildHeaders writes; empty when the record has no range.
  String ContentRangeValue() const;

  String FAcceptPatch;
  String FAcceptRanges;
  String FLocation;
  String FServer;
  String FProxyConnection;
  mutable std::unique_ptr<TIdHeaderList> FProxyAuthenticate;  // see ListOnDemand
  mutable std::unique_ptr<TIdHeaderList> FWWWAuthenticate;    // see ListOnDemand
};

// Two-stage creation of a header record: construct, then AfterConstruction (the most-derived
// Clear). If that raises, the object is freed and the failure passes on.
template <class T, class... A>
std::unique_ptr<T> CreateHeaderInfo(A&&... AArgs) {
  return TIdHeaderInfoLifetime::Create<T>(std::forward<A>(AArgs)...);
}

}  // namespace lanvex
