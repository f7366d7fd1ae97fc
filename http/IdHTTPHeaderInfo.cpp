/*
 * Holds HTTP entity, request and response header fields as typed values and converts them to and
 * from a raw header list. ParseHeaders reads the raw list into fields, finding the common names in
 * a single lookup through parallel name tables and enums. BuildHeaders clears the raw list and
 * writes the fields back; the request and response records add their own lines after the entity
 * part. Byte ranges form a collection of items, each parsed from and printed as one piece of a
 * range list. A shared user-agent text supplies the request default.
 */
#include "http/IdHTTPHeaderInfo.h"

#include <atomic>
#include <iterator>

#include "base/IdGlobal.h"
#include "platform/ScopeGuard.h"
#include "platform/SharedText.h"
#include "platform/Sync.h"
#include "protocol/IdGlobalProtocols.h"

namespace lanvex {

namespace {

// These units are used when none were given, both for range lists and for Content-Range.
constexpr char16_t Id_DefaultUnits[] = u"bytes";
// Lines of a plain response header (entity fields and Server).
constexpr int Id_UsualHeaderLines = 8;

// The headers a record reads, looked up in one pass: the names in the order of the enums.
enum TEntityHeader {
  // Each enumerator indexes both Id_EntityHeaderNames and the positions that IndexOfNames fills,
  // so the two must keep the same order.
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
// Each enumerator indexes both Id_RequestHeaderNames and the positions array, so the two must keep
// the same order.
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

// -1 stands for an absent or unparsable number throughout these records.
std::int64_t ToInt64OrNone(const String& AText) {
  return TextToInt64(AText, -1);
}

// A function-local static, created on first use whatever the order of initialization.
TSharedText& UserAgentText() {
  static TSharedText LText(u"Mozilla/3.0 (compatible; Lanvex Library)");
  return LText;
}

}  // namespace

String GIdDefaultUserAgent() {
  return UserAgentText().Get();
}

void SetIdDefaultUserAgent(const String& AValue) {
  UserAgentText().Set(AValue);
}

// ---- TIdEntityRange ---------------------------------------------------------------------------

TIdEntityRange::TIdEntityRange(TCollection* ACollection) : TCollectionItem(ACollection) {}

// Copies the three positions from another range; any other source goes to TCollectionItem::Assign.
void TIdEntityRange::Assign(const TPersistent* ASource) {
  if (const auto* LSource = dynamic_cast<const TIdEntityRange*>(ASource)) {
    FStartPos = LSource->FStartPos;
    FEndPos = LSource->FEndPos;
    FSuffixLength = LSource->FSuffixLength;
    return;
  }
  TCollectionItem::Assign(ASource);
}

// Prints one of three forms: "-500" when only the suffix is set, "100-" when the end is negative,
// and "100-199" otherwise. When all three values are negative the text is empty.
String TIdEntityRange::Text() const {
  if (FStartPos < 0 && FEndPos < 0) {
    return FSuffixLength >= 0 ? u"-" + IntToStr(FSuffixLength) : String();
  }
  if (FEndPos < 0) return IntToStr(FStartPos) + u"-";
  return IntToStr(FStartPos) + u"-" + IntToStr(FEndPos);
}

// The text before the first '-' is the start, and the end is read up to a space. "100-199" gives
// 100 and 199, "100-" gives 100 and -1, and "-500" gives suffix 500. Numbers that do not parse
// become -1.
void TIdEntityRange::SetText(const String& AValue) {
  String LRest = Trim(AValue);
  if (LRest.empty()) {
    FStartPos = FEndPos = FSuffixLength = -1;
    return;
  }
  const String LStart = SplitOff(LRest, u"-");
  if (!LStart.empty()) {
    FStartPos = ToInt64OrNone(LStart);
    FEndPos = ToInt64OrNone(SplitOff(LRest, u" "));
    FSuffixLength = -1;
  } else {
    FStartPos = FEndPos = -1;
    FSuffixLength = ToInt64OrNone(SplitOff(LRest, u" "));
  }
}

// ---- TIdEntityRanges --------------------------------------------------------------------------

TIdEntityRanges::TIdEntityRanges(TPersistent* AOwner)
    : TCollection(AOwner, [](TCollection* ACollection) -> TCollectionItem* {
        return new TIdEntityRange(ACollection);
      }) {}

void TIdEntityRanges::Assign(const TPersistent* ASource) {
  if (const auto* LSource = dynamic_cast<const TIdEntityRanges*>(ASource)) {
    // Self-assignment is skipped entirely; units are copied only from another ranges list.
    if (LSource == this) return;
    FUnits = LSource->FUnits;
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

// Joins the non-empty pieces with commas after the units, so ranges 0-99 and -50 give
// "bytes=0-99,-50". With no printable piece the whole text is empty, units included.
String TIdEntityRanges::Text() const {
  String LList;
  for (int i = 0; i < Count(); ++i) {
    const String LRange = GetRange(i)->Text();
    if (LRange.empty()) continue;
    if (!LList.empty()) LList += u',';
    LList += LRange;
  }
  return LList.empty() ? String() : FUnits + u"=" + LList;
}

void TIdEntityRanges::SetText(const String& AValue) {
  String LList = Trim(AValue);
  // The scope guard runs EndUpdate even if a piece throws. Without '=' the units fall back to
  // bytes through SetUnits. "bytes=0-99, 200-" yields two items.
  BeginUpdate();
  TScopeGuard LUpdated([this] { EndUpdate(); });
  Clear();
  String LUnits;
  if (LList.find(u'=') != String::npos) LUnits = SplitOff(LList, u"=");
  SetUnits(LUnits);
  while (!LList.empty()) {
    const String LPiece = Trim(SplitOff(LList, u","));
    if (LPiece.empty()) continue;
    // A piece that does not parse leaves the collection again; one that does stays in it.
    std::unique_ptr<TIdEntityRange> LRange(Add());
    LRange->SetText(LPiece);
    (void)LRange.release();
  }
}

// Blank units fall back to "bytes", so Text never prints '=' with nothing before it.
void TIdEntityRanges::SetUnits(const String& AValue) {
  const String LUnits = Trim(AValue);
  FUnits = LUnits.empty() ? String(Id_DefaultUnits) : LUnits;
}

// ---- TIdEntityHeaderInfo ----------------------------------------------------------------------

TIdEntityHeaderInfo::TIdEntityHeaderInfo(TPersistent* AOwner)
    : FOwner(AOwner), FRawHeaders(std::make_unique<TIdHeaderList>(QuoteHTTP)) {
  // The raw list folds long lines at the HTTP fold length.
  FRawHeaders->SetFoldLength(TIdHeaderList::Id_HTTPFoldLength);
}

TIdEntityHeaderInfo::~TIdEntityHeaderInfo() = default;

// Creates the list on first use; it folds long lines only when AFolded is set.
TIdHeaderList* TIdEntityHeaderInfo::ListOnDemand(std::unique_ptr<TIdHeaderList>& VList,
                                                 bool AFolded) {
  if (!VList) {
    VList = std::make_unique<TIdHeaderList>(QuoteHTTP);
    if (AFolded) VList->SetFoldLength(TIdHeaderList::Id_HTTPFoldLength);
  }
  return VList.get();
}

// Walks up the owner chain to the first component, so a record nested inside a non-component still
// finds that component's loading state.
TComponent* TIdEntityHeaderInfo::OwnerComponent() const {
  for (TPersistent* LOwner = FOwner; LOwner != nullptr; LOwner = LOwner->GetOwner()) {
    if (TComponent* LComponent = LOwner->AsComponent()) return LComponent;
  }
  return nullptr;
}

void TIdEntityHeaderInfo::BuildPendingRawHeaders() const {
  // Called from const accessors: the pending mark is cleared and the raw list rebuilt from the
  // fields.
  FRawHeadersPending = false;
  // Records are only ever made on the heap by CreateHeaderInfo, never as const objects.
  const_cast<TIdEntityHeaderInfo*>(this)->BuildHeaders();
}

// A type with no ';' and no line break has no parameters to keep, so BuildHeaders can write it
// directly instead of going through SetParam.
bool TIdEntityHeaderInfo::ContentTypeIsPlain() const {
  return FContentType.find_first_of(u";\r\n") == String::npos;
}

String TIdEntityHeaderInfo::PlainContentTypeValue() const {
  // What SetParam makes of a type without parameters, without parsing it again.
  String LValue = Trim(FContentType);
  const String LCharSet = Trim(FCharSet);
  if (!LValue.empty() && !LCharSet.empty()) {
    LValue += u"; charset=";
    // The charset is quoted by the rule the raw list applies to Content-Type. For example,
    // "text/html" with charset "utf-8" gives "text/html; charset=utf-8" when no quoting is needed.
    LValue += QuoteForHeader(LCharSet, false, FRawHeaders->EffectiveQuoteType(u"Content-Type"));
  }
  return LValue;
}

// A negative length means none: -1 clears FHasContentLength while the value is kept.
void TIdEntityHeaderInfo::SetContentLength(std::int64_t AValue) {
  FContentLength = AValue;
  FHasContentLength = AValue >= 0;
}

// Splits a charset parameter off into FCharSet; while the owning component is loading, the charset
// is left as it was. A text type without a charset gets a default: xml subtypes such as "text/xml"
// or "text/svg+xml" get us-ascii, and other text types get ISO-8859-1. A non-text type without a
// charset leaves FCharSet unchanged.
void TIdEntityHeaderInfo::SetContentType(const String& AValue) {
  if (AValue.empty()) {
    FContentType.clear();
    FCharSet.clear();
    return;
  }
  String LCharset;
  FContentType = DropHeaderParam(AValue, u"charset", LCharset, QuoteHTTP);
  const TComponent* LOwner = OwnerComponent();
  if (LOwner != nullptr && LOwner->ComponentState().Contains(csLoading)) return;
  if (LCharset.empty() && HasMediaType(FContentType, u"text")) {
    const String LSubtype = MediaSubtypeOf(FContentType);
    const bool LXml = SameText(LSubtype, u"xml") ||
                      SameText(LSubtype, u"xml-external-parsed-entity") ||
                      TextHasSuffix(LSubtype, u"+xml");
    LCharset = LXml ? u"us-ascii" : u"ISO-8859-1";
  }
  if (!LCharset.empty()) FCharSet = LCharset;
}

// Sets the type and charset as given, with no parsing or defaulting; during loading only the type
// changes.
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
  FRawHeadersPending = false;
  FRawHeaders->Clear();
}

void TIdEntityHeaderInfo::ParseHeaders() {
  const TIdHeaderList& LRaw = *RawHeaders();
  int LAt[std::size(Id_EntityHeaderNames)];
  // Fills LAt with each name's position in the raw list; a negative position marks an absent
  // header, which the date checks below rely on.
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
  const String LLength = Trim(LValue(ehContentLength));
  // " 42 " is trimmed and read as 42, while "+42" or "0x2A" gives -1.
  SetContentLength(IsDigitsOnly(LLength) ? TextToInt64(LLength, -1) : -1);

  FContentRangeStart = -1;
  FContentRangeEnd = -1;
  FContentRangeInstanceLength = -1;
  FContentRangeUnits.clear();
  String LContentRange = LValue(ehContentRange);
  if (!LContentRange.empty()) {
    // "bytes 0-99/1000" gives units bytes, start 0, end 99 and instance length 1000; a '*' part
    // does not parse and reads as -1.
    FContentRangeUnits = SplitOff(LContentRange, u" ");
    String LRange = SplitOff(LContentRange, u"/");
    const String LInstance = SplitOff(LContentRange, u" ");
    FContentRangeStart = ToInt64OrNone(SplitOff(LRange, u"-"));
    FContentRangeEnd = ToInt64OrNone(LRange);
    FContentRangeInstanceLength = ToInt64OrNone(LInstance);
  }

  // Absent dates read as 0, as an empty text does.
  FDate = LAt[ehDate] >= 0 ? InternetDateToLocal(LValue(ehDate)) : Now();
  FLastModified = LAt[ehLastModified] >= 0 ? InternetDateToLocal(LValue(ehLastModified)) : 0;

  // A decimal Expires is read as seconds from now, so 3600 gives Now plus 1/24 day. A date that
  // does not parse counts as one second in the past, which leaves the entity already expired.
  const String LExpires = LValue(ehExpires);
  if (LExpires.empty()) {
    FExpires = 0;
  } else if (IsDecimalNumber(LExpires)) {
    const std::int64_t LSeconds = TextToInt64(LExpires, -1);
    FExpires = LSeconds >= 0 ? Now() + static_cast<double>(LSeconds) / Id_SecsPerDay : 0;
  } else {
    try {
      FExpires = InternetDateToLocal(LExpires);
    } catch (const Exception&) {
      FExpires = Now() - 1.0 / Id_SecsPerDay;
    }
  }

  FETag = LValue(ehETag);
  FPragma = LValue(ehPragma);
  FTransferEncoding = LValue(ehTransferEncoding);
}

// Entity fields are appended in a fixed order with AddValue, which skips empty values. Only a
// Content-Type with parameters goes through SetValue and SetParam, so that its other parameters
// survive. Custom headers come last, after every built field.
void TIdEntityHeaderInfo::BuildHeaders() {
  TIdHeaderList& LRaw = *FRawHeaders;
  FRawHeadersPending = false;
  LRaw.Clear();
  // Room for an ordinary header at once instead of four growths.
  if (LRaw.Capacity() < Id_UsualHeaderLines) LRaw.SetCapacity(Id_UsualHeaderLines);
  // The list starts empty and every name comes once: appended without a lookup.
  LRaw.AddValue(u"Connection", FConnection);
  LRaw.AddValue(u"Content-Version", FContentVersion);
  LRaw.AddValue(u"Content-Disposition", FContentDisposition);
  LRaw.AddValue(u"Content-Encoding", FContentEncoding);
  LRaw.AddValue(u"Content-Language", FContentLanguage);
  if (!FContentType.empty()) {
    if (ContentTypeIsPlain()) {
      LRaw.AddValue(u"Content-Type", PlainContentTypeValue());
    } else {
      LRaw.SetValue(u"Content-Type", FContentType);
      LRaw.SetParam(u"Content-Type", u"charset", FCharSet);
    }
  }
  if (FContentLength >= 0) LRaw.AddValue(u"Content-Length", IntToStr(FContentLength));
  LRaw.AddValue(u"Cache-control", FCacheControl);
  // A date of 0 means unset and is left out.
  if (FDate > 0) LRaw.AddValue(u"Date", FormatHttpDateLocal(FDate));
  LRaw.AddValue(u"ETag", FETag);
  if (FExpires > 0) LRaw.AddValue(u"Expires", FormatHttpDateLocal(FExpires));
  LRaw.AddValue(u"Pragma", FPragma);
  LRaw.AddValue(u"Transfer-Encoding", FTransferEncoding);
  if (FCustomHeaders && FCustomHeaders->Count() > 0) LRaw.AddStrings(*FCustomHeaders);
}

// Copies the raw list and every field to another entity record and marks its raw list as current;
// a destination of another kind goes to TPersistent::AssignTo.
void TIdEntityHeaderInfo::AssignTo(TPersistent* ADest) const {
  auto* LDest = dynamic_cast<TIdEntityHeaderInfo*>(ADest);
  if (LDest == nullptr) {
    TPersistent::AssignTo(ADest);
    return;
  }
  LDest->FRawHeaders->Assign(RawHeaders());
  LDest->FRawHeadersPending = false;
  LDest->CustomHeaders()->Assign(CustomHeaders());
  LDest->FCacheControl = FCacheControl;
  LDest->FCharSet = FCharSet;
  LDest->FConnection = FConnection;
  LDest->FContentDisposition = FContentDisposition;
  LDest->FContentEncoding = FContentEncoding;
  LDest->FContentLanguage = FContentLanguage;
  LDest->FContentType = FContentType;
  LDest->FContentVersion = FContentVersion;
  LDest->FContentLength = FContentLength;
  LDest->FContentRangeStart = FContentRangeStart;
  LDest->FContentRangeEnd = FContentRangeEnd;
  LDest->FContentRangeInstanceLength = FContentRangeInstanceLength;
  LDest->FContentRangeUnits = FContentRangeUnits;
  LDest->FDate = FDate;
  LDest->FETag = FETag;
  LDest->FExpires = FExpires;
  LDest->FLastModified = FLastModified;
  LDest->FPragma = FPragma;
  LDest->FHasContentLength = FHasContentLength;
  LDest->FTransferEncoding = FTransferEncoding;
}

// ---- TIdRequestHeaderInfo ---------------------------------------------------------------------

TIdRequestHeaderInfo::TIdRequestHeaderInfo(TPersistent* AOwner) : TIdEntityHeaderInfo(AOwner) {}

// Created on first access, also from const callers, and owned by this record.
TIdEntityRanges* TIdRequestHeaderInfo::Ranges() const {
  if (!FRanges)
    FRanges = std::make_unique<TIdEntityRanges>(const_cast<TIdRequestHeaderInfo*>(this));
  return FRanges.get();
}

TIdRequestHeaderInfo::~TIdRequestHeaderInfo() = default;

// Request defaults are restored before the shared part is cleared: Accept goes back to its
// default, and User-Agent to the current process-wide default.
void TIdRequestHeaderInfo::Clear() {
  FAccept = Id_DefaultAccept;
  FAcceptCharSet.clear();
  FUserAgent = GIdDefaultUserAgent();
  FBasicByDefault = false;
  if (FRanges) FRanges->SetText(String());
  FMethodOverride.clear();
  TIdEntityHeaderInfo::Clear();
}

// The entity parse runs first, then the request names are found in one more lookup. The range list
// is reparsed when a Range header exists or a list was already made, so an absent header empties
// an earlier list without creating one.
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
  const String LRange = LValue(rhRange);
  if (!LRange.empty() || FRanges) Ranges()->SetText(LRange);
  FMethodOverride = LValue(rhMethodOverride);
}

void TIdRequestHeaderInfo::BuildHeaders() {
  TIdEntityHeaderInfo::BuildHeaders();
  TIdHeaderList& LRaw = *FRawHeaders;
  // Skips empty fields, so an empty value never reaches SetValue.
  const auto LSetIfAny = [&LRaw](const char16_t* AName, const String& AValue) {
    if (!AValue.empty()) LRaw.SetValue(AName, AValue);
  };
  LSetIfAny(u"Proxy-Connection", FProxyConnection);
  LSetIfAny(u"Host", FHost);
  LSetIfAny(u"Accept", FAccept);
  LSetIfAny(u"Accept-Charset", FAcceptCharSet);
  LSetIfAny(u"Accept-Encoding", FAcceptEncoding);
  LSetIfAny(u"Accept-Language", FAcceptLanguage);
  LSetIfAny(u"From", FFrom);
  LSetIfAny(u"Referer", FReferer);
  LSetIfAny(u"User-Agent", FUserAgent);
  LSetIfAny(u"Range", Range());
  if (FLastModified > 0) LRaw.SetValue(u"If-Modified-Since", FormatHttpDateLocal(FLastModified));

  // An existing authentication object supplies the credentials. Otherwise, with FBasicByDefault, a
  // basic one is made from the user name and password and kept for later builds.
  String LCredentials;
  if (FAuthentication) {
    LCredentials = FAuthentication->Authentication();
  } else if (FBasicByDefault) {
    FAuthentication = std::make_unique<TIdBasicAuthentication>();
    FAuthentication->SetUsername(FUserName);
    FAuthentication->SetPassword(FPassword);
    LCredentials = FAuthentication->Authentication();
  }
  LSetIfAny(u"Authorization", LCredentials);
  LSetIfAny(u"X-HTTP-Method-Override", FMethodOverride);
}

void TIdRequestHeaderInfo::AssignTo(TPersistent* ADest) const {
  // Request fields are copied first, then the entity part, which for a request destination also
  // copies the raw list.
  if (auto* LDest = dynamic_cast<TIdRequestHeaderInfo*>(ADest)) {
    LDest->FAccept = FAccept;
    LDest->FAcceptCharSet = FAcceptCharSet;
    LDest->FAcceptEncoding = FAcceptEncoding;
    LDest->FAcceptLanguage = FAcceptLanguage;
    LDest->FFrom = FFrom;
    LDest->FUserName = FUserName;
    LDest->FPassword = FPassword;
    LDest->FReferer = FReferer;
    LDest->FUserAgent = FUserAgent;
    LDest->FBasicByDefault = FBasicByDefault;
    LDest->Ranges()->Assign(Ranges());
    LDest->FMethodOverride = FMethodOverride;
  }
  TIdEntityHeaderInfo::AssignTo(ADest);
}

// ---- TIdResponseHeaderInfo --------------------------------------------------------------------

TIdResponseHeaderInfo::TIdResponseHeaderInfo(TPersistent* AOwner) : TIdEntityHeaderInfo(AOwner) {
  // Clears the type and charset through SetContentType, so a new response starts with no
  // Content-Type.
  SetContentType(String());
}

TIdResponseHeaderInfo::~TIdResponseHeaderInfo() = default;

// The base already empties the type and charset. The response part clears its own fields, and
// empties the authenticate lists only when they exist.
void TIdResponseHeaderInfo::Clear() {
  TIdEntityHeaderInfo::Clear();
  FContentType.clear();
  FCharSet.clear();
  FLocation.clear();
  FServer.clear();
  FAcceptPatch.clear();
  FAcceptRanges.clear();
  if (FWWWAuthenticate) FWWWAuthenticate->Clear();
  if (FProxyAuthenticate) FProxyAuthenticate->Clear();
}

void TIdResponseHeaderInfo::ParseHeaders() {
  TIdEntityHeaderInfo::ParseHeaders();
  const TIdHeaderList& LRaw = *RawHeaders();
  FLocation = LRaw.GetValue(u"Location");
  FServer = LRaw.GetValue(u"Server");
  FProxyConnection = LRaw.GetValue(u"Proxy-Connection");
  // Authenticate headers may appear several times, so each list is cleared and then Extract fills
  // it with every value of that name.
  WWWAuthenticate()->Clear();
  LRaw.Extract(u"WWW-Authenticate", WWWAuthenticate());
  ProxyAuthenticate()->Clear();
  LRaw.Extract(u"Proxy-Authenticate", ProxyAuthenticate());
  FAcceptPatch = LRaw.GetValue(u"Accept-Patch");
  FAcceptRanges = LRaw.GetValue(u"Accept-Ranges");
}

String TIdResponseHeaderInfo::ContentRangeValue() const {
  if (!HasContentRange() && !HasContentRangeInstance()) return String();
  const String LUnits = FContentRangeUnits.empty() ? String(Id_DefaultUnits) : FContentRangeUnits;
  const String LRange =
      HasContentRange() ? Format(u"%d-%d", {FContentRangeStart, FContentRangeEnd}) : u"*";
  const String LInstance = HasContentRangeInstance() ? IntToStr(FContentRangeInstanceLength) : u"*";
  return LUnits + u" " + LRange + u"/" + LInstance;
}

void TIdResponseHeaderInfo::BuildHeaders() {
  TIdEntityHeaderInfo::BuildHeaders();
  TIdHeaderList& LRaw = *FRawHeaders;
  // The Content-Range line is written when either range part is known.
  if (HasContentRange() || HasContentRangeInstance()) {
    LRaw.SetValue(u"Content-Range", ContentRangeValue());
  }
  if (!FAcceptPatch.empty()) LRaw.SetValue(u"Accept-Patch", FAcceptPatch);
  if (!FAcceptRanges.empty()) LRaw.SetValue(u"Accept-Ranges", FAcceptRanges);
  if (FLastModified > 0) LRaw.SetValue(u"Last-Modified", FormatHttpDate(FLastModified));
}

}  // namespace lanvex
