/*
 * Writes one HTTP response onto its connection. WriteContent opens a TIdJoinedWrite so header and
 * body can leave in one send, puts a default HTML body in place where the status allows one, and
 * calls WriteHeader. WriteHeader fills in the 401 challenge, content type, length and date, then
 * composes the lines either straight from the fields (ComposeHeaderLines, when CanComposeHeader
 * agrees) or from the list BuildHeaders makes, checking every line before a byte goes out.
 * ServeFile and SmartServeFile take the same header path for files, and the media-type table runs
 * each operation inside one critical section.
 */
#include "http/IdCustomHTTPServerResponse.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <typeinfo>
#include <unordered_map>

#include "http/IdHTTPHeaderBlock.h"
#include "io/IdSSL.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/Sync.h"
#include "protocol/IdGlobalProtocols.h"
#include "tcp/IdTCPConnection.h"

namespace lanvex {

namespace {

struct TStatusText {
  std::int32_t Code;
  const char16_t* Text;
};

// Searched front to back by HTTPResponseText; a code absent here, such as 307, gets
// Id_UnknownResponseCode.
constexpr TStatusText Id_StatusTexts[] = {
    {100, u"Continue"},
    {200, u"OK"},
    {201, u"Created"},
    {202, u"Accepted"},
    {203, u"Non-authoritative Information"},
    {204, u"No Content"},
    {205, u"Reset Content"},
    {206, u"Partial Content"},
    {301, u"Moved Permanently"},
    {302, u"Moved Temporarily"},
    {303, u"See Other"},
    {304, u"Not Modified"},
    {305, u"Use Proxy"},
    {400, u"Bad Request"},
    {401, u"Unauthorized"},
    {403, u"Forbidden"},
    {404, u"Not Found"},
    {405, u"Method not allowed"},
    {406, u"Not Acceptable"},
    {407, u"Proxy Authentication Required"},
    {408, u"Request Timeout"},
    {409, u"Conflict"},
    {410, u"Gone"},
    {411, u"Length Required"},
    {412, u"Precondition Failed"},
    {413, u"Request Entity Too Long"},
    {414, u"Request-URI Too Long. 256 Chars max"},
    {415, u"Unsupported Media Type"},
    {417, u"Expectation Failed"},
    {428, u"Precondition Required"},
    {429, u"Too Many Requests"},
    {431, u"Request Header Fields Too Large"},
    {500, u"Internal Server Error"},
    {501, u"Not Implemented"},
    {502, u"Bad Gateway"},
    {503, u"Service Unavailable"},
    {504, u"Gateway timeout"},
    {505, u"HTTP version not supported"},
    {511, u"Network Authentication Required"},
};
constexpr char16_t Id_UnknownResponseCode[] = u"Unknown Response Code";

constexpr char16_t Id_CRLF[] = u"\r\n";

// How far apart a file's time and If-Modified-Since may be and still count as unchanged.
constexpr double Id_NotModifiedTolerance = 2.0 / Id_SecsPerDay;
// How long ago the expiry of a cookie that closes a session lies.
constexpr double Id_ExpiredCookieAge = 7.0;

// What Trim keeps of AText.
StringView TrimmedView(StringView AText) {
  // Characters at or below space are cut from both ends, so " utf-8\t" becomes "utf-8"; the view
  // points into AText and is valid only while AText is.
  std::size_t b = 0;
  std::size_t e = AText.size();
  while (b < e && AText[b] <= u' ') ++b;
  while (e > b && AText[e - 1] <= u' ') --e;
  return AText.substr(b, e - b);
}

IIdTextEncodingPtr KeptEncoding(const String& ACharset) {
  // A handful of charsets in practice; past this many the rest are built per call.
  constexpr std::size_t LKMaxKept = 16;
  static TMutex LLock;
  static std::unordered_map<String, IIdTextEncodingPtr> LKept GUARDED_BY(LLock);
  {
    TMutexGuard LGuard(LLock);
    if (const auto LFound = LKept.find(ACharset); LFound != LKept.end()) return LFound->second;
  }
  // The lookup and the insert take the lock separately, so building an encoding runs unlocked; two
  // threads missing the same charset both build one, emplace keeps the first, and the other thread
  // returns its own copy. Once 16 charsets are kept, any further charset is built on every call.
  IIdTextEncodingPtr LEncoding = EncodingForCharset(ACharset);
  TMutexGuard LGuard(LLock);
  if (LKept.size() < LKMaxKept) LKept.emplace(ACharset, LEncoding);
  return LEncoding;
}

}  // namespace

IIdTextEncodingPtr BodyEncoding(const String& ACharset) {
  // Every answer asks for its charset several times, nearly always the same one: the thread's
  // last answer spares the process-wide lock.
  thread_local String LLastCharset;
  thread_local IIdTextEncodingPtr LLastEncoding;
  // LLastEncoding is tested as well because LLastCharset starts empty: without it a first request
  // for the empty charset would return the still-null encoding.
  if (LLastEncoding && LLastCharset == ACharset) return LLastEncoding;
  LLastEncoding = KeptEncoding(ACharset);
  LLastCharset = ACharset;
  return LLastEncoding;
}

String HTTPResponseText(std::int32_t AResponseNo) {
  for (const TStatusText& LEntry : Id_StatusTexts) {
    if (LEntry.Code == AResponseNo) return LEntry.Text;
  }
  return Id_UnknownResponseCode;
}

// ---- TIdJoinedWrite ---------------------------------------------------------------------------

TIdJoinedWrite::TIdJoinedWrite(TIdIOHandler* AIO, bool AHeaderDone)
    : FIO(AIO), FOpenedHere(!AIO->WriteBufferingActive()), FHeaderDone(AHeaderDone) {
  // A buffer is opened only when the handler is not buffering already, and only then is it closed
  // or cancelled later; the threshold is at least 1 even if the send buffer size reports 0 or
  // less.
  if (FOpenedHere) FIO->WriteBufferOpen(std::max(FIO->SendBufferSize(), 1));
}

TIdJoinedWrite::~TIdJoinedWrite() {
  if (!FOpenedHere) return;
  // Left by a failure: the peer gets what it would have got from separate sends, the
  // complete header and the part of the body before the failure, and no piece of a header.
  try {
    if (FHeaderDone) {
      FIO->WriteBufferClose();
    } else {
      FIO->WriteBufferCancel();
    }
  } catch (...) {
    // The failure in flight is the one to report.
  }
}

void TIdJoinedWrite::Close() {
  if (!FOpenedHere) return;
  // Cleared before the flush, so if WriteBufferClose throws, the destructor does not close the
  // buffer a second time.
  FOpenedHere = false;
  FIO->WriteBufferClose();
}

// ---- TIdHTTPResponseInfo ----------------------------------------------------------------------

TIdHTTPResponseInfo::TIdHTTPResponseInfo(IIdHTTPServer* AServer, TIdHTTPRequestInfo* ARequestInfo,
                                         TIdTCPConnection* AConnection)
    : TIdResponseHeaderInfo(AServer != nullptr ? AServer->AsOwner() : nullptr),
      FConnection(AConnection),
      FHTTPServer(AServer),
      FRequestInfo(ARequestInfo) {
  // 200 is the default status; a ContentLength of -1 marks it unset so WriteHeader computes it
  // later.
  SetResponseNo(200);
  SetContentType(String());
  SetContentLength(-1);
  FRawHeaders->SetFoldLines(false);
}

TIdCookies* TIdHTTPResponseInfo::Cookies() const {
  if (!FCookies) FCookies = std::make_unique<TIdCookies>(const_cast<TIdHTTPResponseInfo*>(this));
  return FCookies.get();
}

TIdHTTPResponseInfo::~TIdHTTPResponseInfo() {
  DropContentStream();
}

void TIdHTTPResponseInfo::SetResponseNo(std::int32_t AValue) {
  FResponseNo = AValue;
  FResponseText = HTTPResponseText(AValue);
  // Every call replaces ResponseText with the table text, so a custom text must be set after the
  // number; closing is turned on by 404 and not turned off by a later SetResponseNo(200).
  if (AValue == 404) SetCloseConnection(true);
}

void TIdHTTPResponseInfo::SetCloseConnection(bool AValue) {
  FCloseConnection = AValue;
  // Set twice per request: no text made from the literal each time.
  static const String LKClose = u"close";
  static const String LKKeepAlive = u"keep-alive";
  SetConnection(AValue ? LKClose : LKKeepAlive);
}

void TIdHTTPResponseInfo::Redirect(const String& AURL) {
  SetResponseNo(302);
  SetLocation(AURL);
}

void TIdHTTPResponseInfo::DropContentStream() {
  FContentStream.Reset();
}

std::int64_t TIdHTTPResponseInfo::ComputedContentLength() const {
  // Content text wins over a stream, as in WriteContent; its length is the byte count in the
  // response charset, so "é" counts 2 under utf-8 and 1 under ISO-8859-1.
  if (!FContentText.empty()) return BodyEncoding(FCharSet)->GetByteCount(FContentText);
  if (FContentStream.Get() != nullptr) return FContentStream->Size();
  return 0;
}

bool TIdHTTPResponseInfo::StatusAllowsBody() const {
  // 101, 204 and 304 give false; 200, 404 and 500 give true.
  return !(FResponseNo >= 100 && FResponseNo < 200) && FResponseNo != 204 && FResponseNo != 304;
}

bool TIdHTTPResponseInfo::BodyAllowed() const {
  const bool LHead = FRequestInfo != nullptr && FRequestInfo->CommandType() == hcHEAD;
  return !LHead && StatusAllowsBody();
}

String TIdHTTPResponseInfo::DefaultBody() const {
  return u"<HTML><BODY><B>" + IntToStr(FResponseNo) + u" " + FResponseText + u"</B></BODY></HTML>";
}

void TIdHTTPResponseInfo::BuildHeaders() {
  // The base fields go in first, so Server, Location and Last-Modified set here replace any line
  // of those names already in the list.
  TIdResponseHeaderInfo::BuildHeaders();
  TIdHeaderList& LRaw = *FRawHeaders;
  if (!FServer.empty()) LRaw.SetValue(u"Server", FServer);
  if (!FLocation.empty()) LRaw.SetValue(u"Location", FLocation);
  if (FLastModified > 0) LRaw.SetValue(u"Last-Modified", FormatHttpDateLocal(FLastModified));
  // A challenge list replaces the first header of its name by one header per entry.
  const auto LPutChallenges = [&LRaw](const char16_t* AName, const TIdHeaderList& AEntries) {
    const int LFirst = LRaw.IndexOfName(AName);
    // Only the first existing line of the name is removed; each entry is then appended, so a list
    // of two entries gives two lines.
    if (LFirst >= 0) LRaw.Delete(LFirst);
    for (int i = 0; i < AEntries.Count(); ++i) LRaw.AddValue(AName, AEntries.Strings(i));
  };
  // A non-empty challenge list takes precedence over AuthRealm, which otherwise yields a single
  // Basic challenge.
  if (FWWWAuthenticate && FWWWAuthenticate->Count() > 0) {
    LPutChallenges(u"WWW-Authenticate", *FWWWAuthenticate);
  } else if (!FAuthRealm.empty()) {
    LRaw.SetValue(u"WWW-Authenticate", u"Basic realm=\"" + FAuthRealm + u"\"");
  }
  if (FProxyAuthenticate && FProxyAuthenticate->Count() > 0)
    LPutChallenges(u"Proxy-Authenticate", *FProxyAuthenticate);
}

bool TIdHTTPResponseInfo::CanComposeHeader() const {
  // A class of its own may build other lines; a list set to fold or to another separator, or a
  // type with parameters, is written as the list makes it.
  if (typeid(*this) != typeid(TIdHTTPResponseInfo)) return false;
  if (FRawHeaders->FoldLines() || FRawHeaders->NameValueSeparator() != u": ") return false;
  if (!ContentTypeIsPlain()) return false;
  if (!FCustomHeaders || FCustomHeaders->Count() == 0) return true;
  // A custom line named as one of the fields set by name would be replaced in the list, not
  // followed by it; names are looked up as the raw list finds them, by ": ".
  if (FCustomHeaders->NameValueSeparator() != u": ") return false;
  static constexpr StringView LKReplaced[] = {
      u"Content-Range", u"Accept-Patch", u"Accept-Ranges",    u"Last-Modified",
      u"Server",        u"Location",     u"WWW-Authenticate", u"Proxy-Authenticate"};
  int LAt[std::size(LKReplaced)];
  FCustomHeaders->IndexOfNames(LKReplaced, LAt);
  // IndexOfNames gives one index per name; the composed path is kept only when every name is
  // absent (negative).
  return std::all_of(std::begin(LAt), std::end(LAt), [](int AIndex) { return AIndex < 0; });
}

bool TIdHTTPResponseInfo::ComposeHeaderLines(TIdHTTPHeaderBlock& VBlock) const {
  using namespace std::string_view_literals;  // a name's length known when compiling
  // The lines BuildHeaders puts into the raw list, in its order, for a record CanComposeHeader
  // accepts: no line is replaced there, so each name set is one line appended.
  bool LValid = VBlock.AddValue(u"Connection"sv, TIdEntityHeaderInfo::FConnection) &&
                VBlock.AddValue(u"Content-Version"sv, FContentVersion) &&
                VBlock.AddValue(u"Content-Disposition"sv, FContentDisposition) &&
                VBlock.AddValue(u"Content-Encoding"sv, FContentEncoding) &&
                VBlock.AddValue(u"Content-Language"sv, FContentLanguage);
  if (LValid && !FContentType.empty()) {
    // PlainContentTypeValue's text, made without a copy when the charset needs no quotes.
    const StringView LType = TrimmedView(FContentType);
    const StringView LCharSet = TrimmedView(FCharSet);
    // Without a charset the trimmed type stands alone; a charset needing no quotes is appended
    // after "; charset=" without building a string; any other charset goes through
    // PlainContentTypeValue.
    if (LCharSet.empty()) {
      LValid = VBlock.AddValue(u"Content-Type"sv, LType);
    } else if (IsPlainHeaderValue(LCharSet, FRawHeaders->EffectiveQuoteType(u"Content-Type"))) {
      LValid = VBlock.AddValue(u"Content-Type"sv, LType, u"; charset="sv, LCharSet);
    } else {
      LValid = VBlock.AddValue(u"Content-Type"sv, PlainContentTypeValue());
    }
  }
  if (LValid && FContentLength >= 0) {
    LValid = VBlock.AddValue(u"Content-Length"sv, IntToStr(FContentLength));
  }
  LValid = LValid && VBlock.AddValue(u"Cache-control"sv, FCacheControl);
  if (LValid && FDate > 0) LValid = VBlock.AddValue(u"Date"sv, FormatHttpDateLocal(FDate));
  LValid = LValid && VBlock.AddValue(u"ETag"sv, FETag);
  if (LValid && FExpires > 0) LValid = VBlock.AddValue(u"Expires"sv, FormatHttpDateLocal(FExpires));
  LValid = LValid && VBlock.AddValue(u"Pragma"sv, FPragma) &&
           VBlock.AddValue(u"Transfer-Encoding"sv, FTransferEncoding);
  for (int i = 0; LValid && FCustomHeaders && i < FCustomHeaders->Count(); ++i) {
    LValid = VBlock.AddLine(FCustomHeaders->StringRef(i));
  }
  // Either a content range set on the record or a range instance produces this line.
  if (LValid && (HasContentRange() || HasContentRangeInstance())) {
    LValid = VBlock.AddValue(u"Content-Range"sv, ContentRangeValue());
  }
  LValid = LValid && VBlock.AddValue(u"Accept-Patch"sv, FAcceptPatch) &&
           VBlock.AddValue(u"Accept-Ranges"sv, FAcceptRanges);
  // The list gets the universal time first, then this local form in its place.
  if (LValid && FLastModified > 0) {
    LValid = VBlock.AddValue(u"Last-Modified"sv, FormatHttpDateLocal(FLastModified));
  }
  LValid =
      LValid && VBlock.AddValue(u"Server"sv, FServer) && VBlock.AddValue(u"Location"sv, FLocation);
  if (FWWWAuthenticate && FWWWAuthenticate->Count() > 0) {
    for (int i = 0; LValid && i < FWWWAuthenticate->Count(); ++i) {
      LValid = VBlock.AddValue(u"WWW-Authenticate"sv, FWWWAuthenticate->StringRef(i));
    }
  } else if (LValid && !FAuthRealm.empty()) {
    LValid = VBlock.AddValue(u"WWW-Authenticate"sv, u"Basic realm=\"" + FAuthRealm + u"\"");
  }
  for (int i = 0; LValid && FProxyAuthenticate && i < FProxyAuthenticate->Count(); ++i) {
    LValid = VBlock.AddValue(u"Proxy-Authenticate"sv, FProxyAuthenticate->StringRef(i));
  }
  return LValid;
}

void TIdHTTPResponseInfo::WriteHeader() {
  // The flag is set before composing, so a repeated or nested call throws; it is cleared again
  // only when a line is refused.
  if (FHeaderHasBeenWritten) throw EIdHTTPHeaderAlreadyWritten();
  FHeaderHasBeenWritten = true;

  // A realm forces 401; a default utf-8 HTML body is made only when the handler gave no content,
  // and the length is reset so it is computed from that body.
  if (!FAuthRealm.empty()) {
    SetResponseNo(401);
    if (FContentText.empty() && FContentStream.Get() == nullptr) {
      SetContentType(u"text/html; charset=utf-8");
      FContentText = DefaultBody();
      SetContentLength(-1);
    }
  }
  // A default type and charset only when there is a body; an empty response gets no Content-Type.
  if (FContentType.empty() && (!FContentText.empty() || FContentStream.Get() != nullptr)) {
    static const String LKHtml = u"text/html";
    static const String LKLatin1 = u"ISO-8859-1";
    SetPlainContentType(LKHtml, LKLatin1);
  }
  // Computed only when no length was set and the coding is none or identity: with "chunked" the
  // length stays -1 and no Content-Length line is written.
  if (FContentLength < 0 &&
      (FTransferEncoding.empty() || SameText(FTransferEncoding, u"identity"))) {
    SetContentLength(ComputedContentLength());
  }
  // Defaults to the moment of writing; SmartServeFile sets it beforehand.
  if (FDate <= 0) FDate = Now();

  // Composed as bytes and checked line by line before the first byte is written.
  TIdIOHandler* LIO = FConnection->IOHandler();
  TIdHTTPHeaderBlock LBlock(EncodingOrDefault(LIO->DefStringEncoding()));
  bool LValid = LBlock.AddStatusLine(FResponseNo, FResponseText);
  if (LValid && CanComposeHeader()) {
    LValid = ComposeHeaderLines(LBlock);
    // Whoever reads the raw list gets it built from the fields then.
    FRawHeadersPending = true;
  } else if (LValid) {
    BuildHeaders();
    for (int i = 0; LValid && i < FRawHeaders->Count(); ++i) {
      LValid = LBlock.AddLine(FRawHeaders->StringRef(i));
    }
  }
  // Cookies are appended on either path, one Set-Cookie line each, after all other header lines.
  for (int i = 0; LValid && FCookies && i < FCookies->Count(); ++i) {
    LValid = LBlock.AddLine(u"Set-Cookie: ", FCookies->GetCookie(i)->ServerCookie());
  }
  if (!LValid) {
    FHeaderHasBeenWritten = false;
    throw EIdHTTPHeaderValueInvalid();
  }
  // One write: unbuffered it is one send, buffered it joins what the buffer holds.
  LIO->Write(LBlock.Finish());
}

void TIdHTTPResponseInfo::WriteContent() {
  TIdIOHandler* LIo = FConnection->IOHandler();
  // The header flag is passed as it stands: when the header went out earlier, a failure still
  // flushes the body written so far.
  TIdJoinedWrite LJoined(LIo, FHeaderHasBeenWritten);
  if (!FHeaderHasBeenWritten) {
    // The standard body goes into the content text before the header, so that the announced
    // length counts it.
    if (StatusAllowsBody() && FContentText.empty() && FContentStream.Get() == nullptr) {
      FContentText = DefaultBody() + Id_CRLF;
    }
    WriteHeader();
    // From here on a failure flushes instead of cancelling, since the buffer now holds the
    // complete header.
    LJoined.HeaderDone();
  }
  if (BodyAllowed()) {
    if (!FContentText.empty()) {
      LIo->Write(FContentText, BodyEncoding(FCharSet));
    } else if (FContentStream.Get() != nullptr) {
      // Rewound because the handler may have left the position at the end after filling the
      // stream; the write sends it from its start.
      FContentStream->SetPosition(0);
      LIo->Write(*FContentStream, -1, false);
    }
  }
  LJoined.Close();
  // Cleared after sending so a second WriteContent sends no body again; the stream is freed only
  // while FreeContentStream is set.
  FContentText.clear();
  DropContentStream();
}

void TIdHTTPResponseInfo::ResetContentForFailure() {
  SetContentLength(-1);
  FTransferEncoding.clear();
  DropContentStream();
}

void TIdHTTPResponseInfo::ResetHeaderFields() {
  // Status and close flag are saved across Clear and reapplied through their setters, which also
  // rewrites ResponseText from the table and the Connection field.
  const bool LClose = FCloseConnection;
  const std::int32_t LNo = FResponseNo;
  Clear();
  if (FCustomHeaders) FCustomHeaders->Clear();
  FPragma.clear();
  FTransferEncoding.clear();
  FAuthRealm.clear();
  if (FCookies) FCookies->Clear();
  SetResponseNo(LNo);
  SetCloseConnection(LClose);
}

void TIdHTTPResponseInfo::CloseSession() {
  const String LName = FHTTPServer != nullptr ? FHTTPServer->SessionIDCookieName()
                                              : String(Id_IdDefaultSessionIDCookieName);
  TIdCookies* LCookies = Cookies();
  // Searched again after each delete because indices shift, so every cookie of that name,
  // duplicates included, is removed before one expired cookie replaces them.
  for (int i = LCookies->GetCookieIndex(LName); i >= 0; i = LCookies->GetCookieIndex(LName)) {
    LCookies->Delete(i);
  }
  TIdCookie* LCookie = LCookies->Add();
  LCookie->SetCookieName(LName);
  // Expiry lies 7 days before the response date, or before now when no date is set yet.
  LCookie->SetExpires((FDate > 0 ? FDate : Now()) - Id_ExpiredCookieAge);

  // The session is moved out first and the request's reference dropped only when it is the same
  // session, so neither record holds it when EndSession runs; LSession keeps it alive through that
  // call.
  const TIdHTTPSessionPtr LSession = std::move(FSession);
  FSession.reset();
  if (FRequestInfo != nullptr && FRequestInfo->Session() == LSession)
    FRequestInfo->SetSession(nullptr);
  if (LSession && LSession->Owner() != nullptr) LSession->Owner()->EndSession(LSession.get());
}

std::int64_t TIdHTTPResponseInfo::ServeFile(TIdContext* /*AContext*/, const String& AFile) {
  if (FContentType.empty()) {
    // Only a type the handler left empty is filled, from the server's table or the default type
    // when there is no server or table.
    SetContentType(FHTTPServer != nullptr && FHTTPServer->MIMETable() != nullptr
                       ? FHTTPServer->MIMETable()->GetFileMIMEType(AFile)
                       : String(Id_DefaultMIMEType));
  }
  SetContentLength(FileSizeByName(AFile));
  if (FContentDisposition.empty()) {
    FContentDisposition = u"attachment; filename=\"" + ExtractFileName(AFile) + u"\";";
  }
  // The header is written before any file bytes, so a failure from here on can only be signalled
  // by closing the connection.
  WriteHeader();

  TIdIOHandler* LIo = FConnection->IOHandler();
  // The flag given to WriteFile is false only when the handler is an SSL handler.
  const bool LEncrypting = dynamic_cast<TIdSSLIOHandlerSocketBase*>(LIo) != nullptr;
  std::int64_t LSent = 0;
  try {
    LSent = LIo->WriteFile(AFile, !LEncrypting);
  } catch (...) {
    // The peer already has a header announcing the whole file: only closing tells it the
    // body is cut short, and nothing else may follow on this connection.
    SetCloseConnection(true);
    FConnection->Disconnect(false);
    throw;
  }
  // A known length that differs from the bytes sent, e.g. a file that grew from 100 to 120 bytes
  // after its size was read, leaves the peer unable to find where the next response starts, so the
  // connection is closed.
  if (FContentLength >= 0 && LSent != FContentLength) {
    SetCloseConnection(true);
    FConnection->Disconnect(false);
  }
  return LSent;
}

std::int64_t TIdHTTPResponseInfo::SmartServeFile(TIdContext* AContext,
                                                 TIdHTTPRequestInfo* ARequestInfo,
                                                 const String& AFile) {
  const TDateTime LFileTime = FileAge(AFile);
  // 404 only when the age is 0 and the file does not exist; SetResponseNo(404) also turns on
  // closing the connection.
  if (LFileTime == 0 && !FileExists(AFile)) {
    SetResponseNo(404);
    return 0;
  }
  const TDateTime LSince =
      InternetDateToLocal(ARequestInfo->RawHeaders()->GetValue(u"If-Modified-Since"));
  // LSince 0 counts as no usable header. The difference is absolute: a file stamped 12:00:00
  // against a header of 12:00:01 or 11:59:59 differs by one second and gets 304, while at 12:00:02
  // the file is served.
  if (LSince != 0 && std::abs(LSince - LFileTime) < Id_NotModifiedTolerance) {
    SetResponseNo(304);
    return 0;
  }
  // Date and Last-Modified are set only on the serving path; the 304 and 404 answers get their
  // date from WriteHeader.
  FDate = Now();
  FLastModified = LFileTime;
  return ServeFile(AContext, AFile);
}

// ---- TIdThreadSafeMimeTable -------------------------------------------------------------------

TIdThreadSafeMimeTable::TIdThreadSafeMimeTable(bool AutoFill)
    : FTable(std::make_unique<TIdMimeTable>(AutoFill)) {}

TIdThreadSafeMimeTable::~TIdThreadSafeMimeTable() {
  std::unique_ptr<TIdMimeTable> LTable;
  {
    TCriticalSectionGuard LGuard(FCriticalSection);
    // The table is moved out under the lock and destroyed when LTable goes out of scope, after the
    // guard is released, so its destruction runs outside the critical section.
    LTable = std::move(FTable);
  }
}

void TIdThreadSafeMimeTable::BuildCache() {
  TCriticalSectionGuard LGuard(FCriticalSection);
  FTable->BuildCache();
}

void TIdThreadSafeMimeTable::AddMimeType(const String& Ext, const String& MIMEType,
                                         bool ARaiseOnError) {
  TCriticalSectionGuard LGuard(FCriticalSection);
  FTable->AddMimeType(Ext, MIMEType, ARaiseOnError);
}

String TIdThreadSafeMimeTable::GetFileMIMEType(const String& AFileName) {
  TCriticalSectionGuard LGuard(FCriticalSection);
  return FTable->GetFileMIMEType(AFileName);
}

String TIdThreadSafeMimeTable::GetDefaultFileExt(const String& MIMEType) {
  TCriticalSectionGuard LGuard(FCriticalSection);
  return FTable->GetDefaultFileExt(MIMEType);
}

void TIdThreadSafeMimeTable::LoadFromStrings(const TStrings& AStrings, Char MimeSeparator) {
  TCriticalSectionGuard LGuard(FCriticalSection);
  FTable->LoadFromStrings(AStrings, MimeSeparator);
}

void TIdThreadSafeMimeTable::SaveToStrings(TStrings& AStrings, Char MimeSeparator) {
  TCriticalSectionGuard LGuard(FCriticalSection);
  FTable->SaveToStrings(AStrings, MimeSeparator);
}

bool TIdThreadSafeMimeTable::LoadTypesFromOS() {
  TCriticalSectionGuard LGuard(FCriticalSection);
  return FTable->LoadTypesFromOS();
}

void TIdThreadSafeMimeTable::SetLoadTypesFromOS(bool AValue) {
  TCriticalSectionGuard LGuard(FCriticalSection);
  FTable->SetLoadTypesFromOS(AValue);
}

TIdMimeTableBuildCacheEvent TIdThreadSafeMimeTable::OnBuildCache() {
  TCriticalSectionGuard LGuard(FCriticalSection);
  return FTable->OnBuildCache();
}

void TIdThreadSafeMimeTable::SetOnBuildCache(TIdMimeTableBuildCacheEvent AValue) {
  TCriticalSectionGuard LGuard(FCriticalSection);
  FTable->SetOnBuildCache(std::move(AValue));
}

TIdMimeTable* TIdThreadSafeMimeTable::Lock() {
  // Returns with the section entered; every Lock needs a matching Unlock, or every other table
  // operation waits.
  FCriticalSection.Enter();
  return FTable.get();
}

void TIdThreadSafeMimeTable::Unlock() {
  FCriticalSection.Leave();
}

}  // namespace lanvex
