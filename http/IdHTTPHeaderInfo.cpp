#include "http/IdHTTPHeaderInfo.h"

#include <atomic>
#include <iterator>
#include <mutex>

#include "io/IdGlobal.h"
#include "platform/ScopeGuard.h"
#include "protocol/IdGlobalProtocols.h"

namespace lanvex {

namespace {

constexpr char16_t kDefaultUnits[] = u"bytes";

// The headers a record reads, looked up in one pass: the names in the order of the enums.
enum TEntityHeader {
  ehCacheControl,
  ehConnection,
  ehContentVersion,
  ehContentDisposition,
  ehContentEncoding,
  ehContentLanguage,
  ehContentType,
  ehContentLength,
  ehContentRange,
  ehDate,
  ehLastModified,
  ehExpires,
  ehETag,
  ehPragma,
  ehTransferEncoding
};
constexpr StringView Id_EntityHeaderNames[] = {u"Cache-control",
                                               u"Connection",
                                               u"Content-Version",
                                               u"Content-Disposition",
                                               u"Content-Encoding",
                                               u"Content-Language",
                                               u"Content-Type",
                                               u"Content-Length",
                                               u"Content-Range",
                                               u"Date",
                                               u"Last-Modified",
                                               u"Expires",
                                               u"ETag",
                                               u"Pragma",
                                               u"Transfer-Encoding"};
enum TRequestHeader {
  rhAccept,
  rhAcceptCharset,
  rhAcceptEncoding,
  rhAcceptLanguage,
  rhHost,
  rhFrom,
  rhReferer,
  rhUserAgent,
  rhRange,
  rhMethodOverride
};
constexpr StringView Id_RequestHeaderNames[] = {
    u"Accept",  u"Accept-Charset", u"Accept-Encoding", u"Accept-Language",       u"Host", u"From",
    u"Referer", u"User-Agent",     u"Range",           u"X-HTTP-Method-Override"};

std::int64_t ToInt64OrNone(const String& AText) {
  return TextToInt64(AText, -1);
}

std::mutex& UserAgentLock() {
  static std::mutex lock;
  return lock;
}

String& UserAgentText() {
  static String text = u"Mozilla/3.0 (compatible; Lanvex Library)";
  return text;
}

}  // namespace

String GIdDefaultUserAgent() {
  std::lock_guard guard(UserAgentLock());
  return UserAgentText();
}

void SetIdDefaultUserAgent(const String& AValue) {
  std::lock_guard guard(UserAgentLock());
  UserAgentText() = AValue;
}

// ---- TIdEntityRange ---------------------------------------------------------------------------

TIdEntityRange::TIdEntityRange(TCollection* ACollection) : TCollectionItem(ACollection) {}

void TIdEntityRange::Assign(const TPersistent* ASource) {
  if (const auto* source = dynamic_cast<const TIdEntityRange*>(ASource)) {
    FStartPos = source->FStartPos;
    FEndPos = source->FEndPos;
    FSuffixLength = source->FSuffixLength;
    return;
  }
  TCollectionItem::Assign(ASource);
}

String TIdEntityRange::Text() const {
  if (FStartPos < 0 && FEndPos < 0) {
    return FSuffixLength >= 0 ? u"-" + IntToStr(FSuffixLength) : String();
  }
  if (FEndPos < 0) return IntToStr(FStartPos) + u"-";
  return IntToStr(FStartPos) + u"-" + IntToStr(FEndPos);
}

void TIdEntityRange::SetText(const String& AValue) {
  String rest = Trim(AValue);
  if (rest.empty()) {
    FStartPos = FEndPos = FSuffixLength = -1;
    return;
  }
  const String start = SplitOff(rest, u"-");
  if (!start.empty()) {
    FStartPos = ToInt64OrNone(start);
    FEndPos = ToInt64OrNone(SplitOff(rest, u" "));
    FSuffixLength = -1;
  } else {
    FStartPos = FEndPos = -1;
    FSuffixLength = ToInt64OrNone(SplitOff(rest, u" "));
  }
}

// ---- TIdEntityRanges --------------------------------------------------------------------------

TIdEntityRanges::TIdEntityRanges(TPersistent* AOwner)
    : TCollection(AOwner, [](TCollection* ACollection) -> TCollectionItem* {
        return new TIdEntityRange(ACollection);
      }) {}

void TIdEntityRanges::Assign(const TPersistent* ASource) {
  if (const auto* source = dynamic_cast<const TIdEntityRanges*>(ASource)) {
    if (source == this) return;
    FUnits = source->FUnits;
  }
  TCollection::Assign(ASource);
}

TIdEntityRange* TIdEntityRanges::Add() {
  return static_cast<TIdEntityRange*>(TCollection::Add());
}

TIdEntityRange* TIdEntityRanges::GetRange(int AIndex) const {
  return static_cast<TIdEntityRange*>(Items(AIndex));
}

void TIdEntityRanges::SetRange(int AIndex, const TIdEntityRange* AValue) {
  Items(AIndex)->Assign(AValue);
}

String TIdEntityRanges::Text() const {
  String list;
  for (int i = 0; i < Count(); ++i) {
    const String range = GetRange(i)->Text();
    if (range.empty()) continue;
    if (!list.empty()) list += u',';
    list += range;
  }
  return list.empty() ? String() : FUnits + u"=" + list;
}

void TIdEntityRanges::SetText(const String& AValue) {
  String list = Trim(AValue);
  BeginUpdate();
  TScopeGuard updated([this] { EndUpdate(); });
  Clear();
  String units;
  if (list.find(u'=') != String::npos) units = SplitOff(list, u"=");
  SetUnits(units);
  while (!list.empty()) {
    const String piece = Trim(SplitOff(list, u","));
    if (piece.empty()) continue;
    TIdEntityRange* range = Add();
    try {
      range->SetText(piece);
    } catch (...) {
      delete range;
      throw;
    }
  }
}

void TIdEntityRanges::SetUnits(const String& AValue) {
  const String units = Trim(AValue);
  FUnits = units.empty() ? String(kDefaultUnits) : units;
}

// ---- TIdEntityHeaderInfo ----------------------------------------------------------------------

TIdEntityHeaderInfo::TIdEntityHeaderInfo(TPersistent* AOwner)
    : FOwner(AOwner),
      FRawHeaders(std::make_unique<TIdHeaderList>(QuoteHTTP)),
      FCustomHeaders(std::make_unique<TIdHeaderList>(QuoteHTTP)) {
  FRawHeaders->SetFoldLength(TIdHeaderList::HTTPFoldLength);
  FCustomHeaders->SetFoldLength(TIdHeaderList::HTTPFoldLength);
}

TIdEntityHeaderInfo::~TIdEntityHeaderInfo() = default;

TComponent* TIdEntityHeaderInfo::OwnerComponent() const {
  const TPersistent* owner = FOwner;
  while (owner != nullptr) {
    if (auto* component = dynamic_cast<const TComponent*>(owner)) {
      return const_cast<TComponent*>(component);
    }
    if (const auto* record = dynamic_cast<const TIdEntityHeaderInfo*>(owner)) {
      owner = record->FOwner;
    } else if (const auto* collection = dynamic_cast<const TCollection*>(owner)) {
      owner = collection->Owner();
    } else if (const auto* item = dynamic_cast<const TCollectionItem*>(owner)) {
      owner = item->Collection();
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

void TIdEntityHeaderInfo::SetContentLength(std::int64_t AValue) {
  FContentLength = AValue;
  FHasContentLength = AValue >= 0;
}

void TIdEntityHeaderInfo::SetContentType(const String& AValue) {
  if (AValue.empty()) {
    FContentType.clear();
    FCharSet.clear();
    return;
  }
  String charset;
  FContentType = DropHeaderParam(AValue, u"charset", charset, QuoteHTTP);
  const TComponent* owner = OwnerComponent();
  if (owner != nullptr && owner->ComponentState().Contains(csLoading)) return;
  if (charset.empty() && HasMediaType(FContentType, u"text")) {
    const String subtype = MediaSubtypeOf(FContentType);
    const bool xml = SameText(subtype, u"xml") ||
                     SameText(subtype, u"xml-external-parsed-entity") ||
                     TextHasSuffix(subtype, u"+xml");
    charset = xml ? u"us-ascii" : u"ISO-8859-1";
  }
  if (!charset.empty()) FCharSet = charset;
}

void TIdEntityHeaderInfo::SetPlainContentType(const String& AMediaType, const String& ACharSet) {
  FContentType = AMediaType;
  const TComponent* LOwner = OwnerComponent();
  if (LOwner != nullptr && LOwner->ComponentState().Contains(csLoading)) return;
  FCharSet = ACharSet;
}

void TIdEntityHeaderInfo::Clear() {
  FCacheControl.clear();
  FCharSet.clear();
  FConnection.clear();
  FContentVersion.clear();
  FContentDisposition.clear();
  FContentEncoding.clear();
  FContentLanguage.clear();
  FContentType.clear();
  FContentLength = -1;
  FContentRangeStart = -1;
  FContentRangeEnd = -1;
  FContentRangeInstanceLength = -1;
  FContentRangeUnits.clear();
  FDate = 0;
  FLastModified = 0;
  FETag.clear();
  FExpires = 0;
  FRawHeaders->Clear();
}

void TIdEntityHeaderInfo::ParseHeaders() {
  const TIdHeaderList& LRaw = *FRawHeaders;
  int LAt[std::size(Id_EntityHeaderNames)];
  LRaw.IndexOfNames(Id_EntityHeaderNames, LAt);
  const auto LValue = [&LRaw, &LAt](TEntityHeader AHeader) { return LRaw.ValueAt(LAt[AHeader]); };
  FCacheControl = LValue(ehCacheControl);
  FConnection = LValue(ehConnection);
  FContentVersion = LValue(ehContentVersion);
  FContentDisposition = LValue(ehContentDisposition);
  FContentEncoding = LValue(ehContentEncoding);
  FContentLanguage = LValue(ehContentLanguage);
  SetContentType(LValue(ehContentType));

  // Decimal digits only: a sign or a hexadecimal form would let an intermediary and this side
  // disagree on where the body ends.
  const String length = Trim(LValue(ehContentLength));
  SetContentLength(IsDigitsOnly(length) ? TextToInt64(length, -1) : -1);

  FContentRangeStart = -1;
  FContentRangeEnd = -1;
  FContentRangeInstanceLength = -1;
  FContentRangeUnits.clear();
  String contentRange = LValue(ehContentRange);
  if (!contentRange.empty()) {
    FContentRangeUnits = SplitOff(contentRange, u" ");
    String range = SplitOff(contentRange, u"/");
    const String instance = SplitOff(contentRange, u" ");
    FContentRangeStart = ToInt64OrNone(SplitOff(range, u"-"));
    FContentRangeEnd = ToInt64OrNone(range);
    FContentRangeInstanceLength = ToInt64OrNone(instance);
  }

  // Absent dates read as 0, as an empty text does.
  FDate = LAt[ehDate] >= 0 ? InternetDateToLocal(LValue(ehDate)) : Now();
  FLastModified = LAt[ehLastModified] >= 0 ? InternetDateToLocal(LValue(ehLastModified)) : 0;

  const String expires = LValue(ehExpires);
  if (expires.empty()) {
    FExpires = 0;
  } else if (IsDecimalNumber(expires)) {
    const std::int64_t seconds = TextToInt64(expires, -1);
    FExpires = seconds >= 0 ? Now() + static_cast<double>(seconds) / SecsPerDay : 0;
  } else {
    try {
      FExpires = InternetDateToLocal(expires);
    } catch (const Exception&) {
      FExpires = Now() - 1.0 / SecsPerDay;
    }
  }

  FETag = LValue(ehETag);
  FPragma = LValue(ehPragma);
  FTransferEncoding = LValue(ehTransferEncoding);
}

void TIdEntityHeaderInfo::BuildHeaders() {
  TIdHeaderList& LRaw = *FRawHeaders;
  LRaw.Clear();
  // The list starts empty and every name comes once: appended without a lookup.
  LRaw.AddValue(u"Connection", FConnection);
  LRaw.AddValue(u"Content-Version", FContentVersion);
  LRaw.AddValue(u"Content-Disposition", FContentDisposition);
  LRaw.AddValue(u"Content-Encoding", FContentEncoding);
  LRaw.AddValue(u"Content-Language", FContentLanguage);
  if (!FContentType.empty()) {
    if (FContentType.find_first_of(u";\r\n") == String::npos) {
      // What SetParam makes of a type without parameters, without parsing it again.
      String LValue = Trim(FContentType);
      const String LCharSet = Trim(FCharSet);
      if (!LValue.empty() && !LCharSet.empty()) {
        LValue += u"; charset=";
        LValue += QuoteForHeader(LCharSet, false, LRaw.EffectiveQuoteType(u"Content-Type"));
      }
      LRaw.AddValue(u"Content-Type", LValue);
    } else {
      LRaw.SetValue(u"Content-Type", FContentType);
      LRaw.SetParam(u"Content-Type", u"charset", FCharSet);
    }
  }
  if (FContentLength >= 0) LRaw.AddValue(u"Content-Length", IntToStr(FContentLength));
  LRaw.AddValue(u"Cache-control", FCacheControl);
  if (FDate > 0) LRaw.AddValue(u"Date", FormatHttpDateLocal(FDate));
  LRaw.AddValue(u"ETag", FETag);
  if (FExpires > 0) LRaw.AddValue(u"Expires", FormatHttpDateLocal(FExpires));
  LRaw.AddValue(u"Pragma", FPragma);
  LRaw.AddValue(u"Transfer-Encoding", FTransferEncoding);
  if (FCustomHeaders->Count() > 0) LRaw.AddStrings(*FCustomHeaders);
}

void TIdEntityHeaderInfo::AssignTo(TPersistent* ADest) const {
  auto* dest = dynamic_cast<TIdEntityHeaderInfo*>(ADest);
  if (dest == nullptr) {
    TPersistent::AssignTo(ADest);
    return;
  }
  dest->FRawHeaders->Assign(FRawHeaders.get());
  dest->FCustomHeaders->Assign(FCustomHeaders.get());
  dest->FCacheControl = FCacheControl;
  dest->FCharSet = FCharSet;
  dest->FConnection = FConnection;
  dest->FContentDisposition = FContentDisposition;
  dest->FContentEncoding = FContentEncoding;
  dest->FContentLanguage = FContentLanguage;
  dest->FContentType = FContentType;
  dest->FContentVersion = FContentVersion;
  dest->FContentLength = FContentLength;
  dest->FContentRangeStart = FContentRangeStart;
  dest->FContentRangeEnd = FContentRangeEnd;
  dest->FContentRangeInstanceLength = FContentRangeInstanceLength;
  dest->FContentRangeUnits = FContentRangeUnits;
  dest->FDate = FDate;
  dest->FETag = FETag;
  dest->FExpires = FExpires;
  dest->FLastModified = FLastModified;
  dest->FPragma = FPragma;
  dest->FHasContentLength = FHasContentLength;
  dest->FTransferEncoding = FTransferEncoding;
}

// ---- TIdRequestHeaderInfo ---------------------------------------------------------------------

TIdRequestHeaderInfo::TIdRequestHeaderInfo(TPersistent* AOwner)
    : TIdEntityHeaderInfo(AOwner), FRanges(std::make_unique<TIdEntityRanges>(this)) {}

TIdRequestHeaderInfo::~TIdRequestHeaderInfo() = default;

void TIdRequestHeaderInfo::Clear() {
  FAccept = DefaultAccept;
  FAcceptCharSet.clear();
  FUserAgent = GIdDefaultUserAgent();
  FBasicByDefault = false;
  FRanges->SetText(String());
  FMethodOverride.clear();
  TIdEntityHeaderInfo::Clear();
}

void TIdRequestHeaderInfo::ParseHeaders() {
  TIdEntityHeaderInfo::ParseHeaders();
  const TIdHeaderList& LRaw = *FRawHeaders;
  int LAt[std::size(Id_RequestHeaderNames)];
  LRaw.IndexOfNames(Id_RequestHeaderNames, LAt);
  const auto LValue = [&LRaw, &LAt](TRequestHeader AHeader) { return LRaw.ValueAt(LAt[AHeader]); };
  FAccept = LValue(rhAccept);
  FAcceptCharSet = LValue(rhAcceptCharset);
  FAcceptEncoding = LValue(rhAcceptEncoding);
  FAcceptLanguage = LValue(rhAcceptLanguage);
  FHost = LValue(rhHost);
  FFrom = LValue(rhFrom);
  FReferer = LValue(rhReferer);
  FUserAgent = LValue(rhUserAgent);
  FRanges->SetText(LValue(rhRange));
  FMethodOverride = LValue(rhMethodOverride);
}

void TIdRequestHeaderInfo::BuildHeaders() {
  TIdEntityHeaderInfo::BuildHeaders();
  TIdHeaderList& raw = *FRawHeaders;
  const auto setIfAny = [&raw](const char16_t* AName, const String& AValue) {
    if (!AValue.empty()) raw.SetValue(AName, AValue);
  };
  setIfAny(u"Proxy-Connection", FProxyConnection);
  setIfAny(u"Host", FHost);
  setIfAny(u"Accept", FAccept);
  setIfAny(u"Accept-Charset", FAcceptCharSet);
  setIfAny(u"Accept-Encoding", FAcceptEncoding);
  setIfAny(u"Accept-Language", FAcceptLanguage);
  setIfAny(u"From", FFrom);
  setIfAny(u"Referer", FReferer);
  setIfAny(u"User-Agent", FUserAgent);
  setIfAny(u"Range", FRanges->Text());
  if (FLastModified > 0) raw.SetValue(u"If-Modified-Since", FormatHttpDateLocal(FLastModified));

  String credentials;
  if (FAuthentication) {
    credentials = FAuthentication->Authentication();
  } else if (FBasicByDefault) {
    FAuthentication = std::make_unique<TIdBasicAuthentication>();
    FAuthentication->SetUsername(FUserName);
    FAuthentication->SetPassword(FPassword);
    credentials = FAuthentication->Authentication();
  }
  setIfAny(u"Authorization", credentials);
  setIfAny(u"X-HTTP-Method-Override", FMethodOverride);
}

void TIdRequestHeaderInfo::AssignTo(TPersistent* ADest) const {
  if (auto* dest = dynamic_cast<TIdRequestHeaderInfo*>(ADest)) {
    dest->FAccept = FAccept;
    dest->FAcceptCharSet = FAcceptCharSet;
    dest->FAcceptEncoding = FAcceptEncoding;
    dest->FAcceptLanguage = FAcceptLanguage;
    dest->FFrom = FFrom;
    dest->FUserName = FUserName;
    dest->FPassword = FPassword;
    dest->FReferer = FReferer;
    dest->FUserAgent = FUserAgent;
    dest->FBasicByDefault = FBasicByDefault;
    dest->FRanges->Assign(FRanges.get());
    dest->FMethodOverride = FMethodOverride;
  }
  TIdEntityHeaderInfo::AssignTo(ADest);
}

// ---- TIdResponseHeaderInfo --------------------------------------------------------------------

TIdResponseHeaderInfo::TIdResponseHeaderInfo(TPersistent* AOwner)
    : TIdEntityHeaderInfo(AOwner),
      FProxyAuthenticate(std::make_unique<TIdHeaderList>(QuoteHTTP)),
      FWWWAuthenticate(std::make_unique<TIdHeaderList>(QuoteHTTP)) {
  SetContentType(String());
}

TIdResponseHeaderInfo::~TIdResponseHeaderInfo() = default;

void TIdResponseHeaderInfo::Clear() {
  TIdEntityHeaderInfo::Clear();
  FContentType.clear();
  FCharSet.clear();
  FLocation.clear();
  FServer.clear();
  FAcceptPatch.clear();
  FAcceptRanges.clear();
  FWWWAuthenticate->Clear();
  FProxyAuthenticate->Clear();
}

void TIdResponseHeaderInfo::ParseHeaders() {
  TIdEntityHeaderInfo::ParseHeaders();
  const TIdHeaderList& raw = *FRawHeaders;
  FLocation = raw.GetValue(u"Location");
  FServer = raw.GetValue(u"Server");
  FProxyConnection = raw.GetValue(u"Proxy-Connection");
  FWWWAuthenticate->Clear();
  raw.Extract(u"WWW-Authenticate", FWWWAuthenticate.get());
  FProxyAuthenticate->Clear();
  raw.Extract(u"Proxy-Authenticate", FProxyAuthenticate.get());
  FAcceptPatch = raw.GetValue(u"Accept-Patch");
  FAcceptRanges = raw.GetValue(u"Accept-Ranges");
}

void TIdResponseHeaderInfo::BuildHeaders() {
  TIdEntityHeaderInfo::BuildHeaders();
  TIdHeaderList& raw = *FRawHeaders;
  if (HasContentRange() || HasContentRangeInstance()) {
    const String units = FContentRangeUnits.empty() ? String(kDefaultUnits) : FContentRangeUnits;
    const String range =
        HasContentRange() ? Format(u"%d-%d", {FContentRangeStart, FContentRangeEnd}) : u"*";
    const String instance =
        HasContentRangeInstance() ? IntToStr(FContentRangeInstanceLength) : u"*";
    raw.SetValue(u"Content-Range", units + u" " + range + u"/" + instance);
  }
  if (!FAcceptPatch.empty()) raw.SetValue(u"Accept-Patch", FAcceptPatch);
  if (!FAcceptRanges.empty()) raw.SetValue(u"Accept-Ranges", FAcceptRanges);
  if (FLastModified > 0) raw.SetValue(u"Last-Modified", FormatHttpDate(FLastModified));
}

}  // namespace lanvex
