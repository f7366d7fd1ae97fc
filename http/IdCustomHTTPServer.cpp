/*
 * Serves HTTP requests on a TCP connection. It also holds the server's session and limit settings,
 * which cannot change while it runs, and starts and stops the session list and its cleaner around
 * the TCP server. RunRequestLoop calls ServeRequest once per request, and each request runs the
 * same path: read the request line, which refuses a TLS hello; read the header block under the
 * header deadline and size limits; parse the headers; decide keep-alive; parse the target;
 * validate the headers and framing; read the body by length or by chunks; decode the parameters
 * and cookies; and dispatch through authorization and session lookup to the handler hooks. A
 * refusal writes only a header that closes the connection and returns false, which ends the loop,
 * while a kept-alive connection may park its yarn between requests.
 */
#include "http/IdCustomHTTPServer.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>

#include "cookies_auth/IdAuthentication.h"
#include "io/IdSSL.h"
#include "platform/Owned.h"
#include "platform/ScopeGuard.h"
#include "protocol/IdGlobalProtocols.h"
#include "protocol/IdURI.h"
#include "stack/IdStack.h"

namespace lanvex {

namespace {

// Compared with the main item of the request's Content-Type; only such bodies are read into
// FormParams and decoded together with the query.
constexpr char16_t Id_FormMediaType[] = u"application/x-www-form-urlencoded";
// The interim reply is fixed: echoing the request's version would copy peer bytes into it.
constexpr char16_t Id_ContinueReply[] = u"HTTP/1.1 100 Continue\r\n\r\n";

// One entry of the table that CommandTypeOf searches.
struct TCommandName {
  const char16_t* Name;
  THTTPCommandType Type;
};
// Every method that is not listed maps to hcUnknown, and DispatchRequest sends those to
// HandleCommandOther.
constexpr TCommandName Id_CommandNames[] = {
    {u"UNKNOWN", hcUnknown}, {u"HEAD", hcHEAD}, {u"GET", hcGET},     {u"POST", hcPOST},
    {u"DELETE", hcDELETE},   {u"PUT", hcPUT},   {u"TRACE", hcTRACE}, {u"OPTIONS", hcOPTION},
};

// An unsigned hexadecimal number that fits 64 bits, nothing else (no sign, prefix or blanks).
std::optional<std::uint64_t> HexToUInt64(const String& AText) {
  // Empty text is no number, so a blank chunk-size line is refused rather than read as 0.
  if (AText.empty()) return std::nullopt;
  std::uint64_t LValue = 0;
  for (Char LChar : AText) {
    unsigned LDigit;
    if (LChar >= u'0' && LChar <= u'9') {
      LDigit = LChar - u'0';
    } else if (LChar >= u'a' && LChar <= u'f') {
      LDigit = LChar - u'a' + 10;
    } else if (LChar >= u'A' && LChar <= u'F') {
      LDigit = LChar - u'A' + 10;
    } else {
      return std::nullopt;
    }
    // Checked before the shift, because a value above max >> 4 would lose its top bits. Sixteen
    // "f" digits still fit, but a seventeenth sees 0xFFFFFFFFFFFFFFFF > 0x0FFFFFFFFFFFFFFF and
    // fails. Leading zeros never trip it, because the value stays 0.
    if (LValue > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    // OR is enough, because the shift leaves the low four bits zero.
    LValue = (LValue << 4) | LDigit;
  }
  return LValue;
}

// Whether the body bytes still to be written equal what the written header announced. Without
// an announced length (another transfer coding) there is nothing to compare.
bool PendingBodyMatchesHeader(const TIdHTTPResponseInfo& AResponse) {
  const std::int32_t LNo = AResponse.ResponseNo();
  const bool LHead =
      AResponse.RequestInfo() != nullptr && AResponse.RequestInfo()->CommandType() == hcHEAD;
  // HEAD, 1xx, 204 and 304 answers send no body, so their announced length describes no pending
  // bytes and counts as matching.
  if (LHead || (LNo >= 100 && LNo < 200) || LNo == 204 || LNo == 304) return true;
  if (!AResponse.HasContentLength()) return true;
  std::int64_t LPending = 0;
  if (!AResponse.ContentText().empty()) {
    // Text wins over a stream and is counted in bytes of the encoding for the response's charset,
    // not in characters.
    LPending = BodyEncoding(AResponse.CharSet())->GetByteCount(AResponse.ContentText());
  } else if (AResponse.ContentStream() != nullptr) {
    LPending = AResponse.ContentStream()->Size();
  }
  // With neither text nor a stream, the pending count is 0, so only an announced length of 0
  // matches.
  return LPending == AResponse.ContentLength();
}

// Content-Length given more than once with different values: where the body ends is in
// doubt, and whatever is read as the next request could be the rest of this one.
bool HasConflictingContentLengths(const TIdHeaderList& AHeaders) {
  TStringList LValues;
  // Collects the value of every Content-Length line, so repeated headers are all compared.
  AHeaders.Extract(u"Content-Length", &LValues);
  for (int i = 1; i < LValues.Count(); ++i) {
    // Compared as trimmed text, so "10" and " 10 " agree while "10" and "010" conflict.
    if (Trim(LValues.Strings(i)) != Trim(LValues.Strings(0))) return true;
  }
  return false;
}

// Clears the connection's header deadline however the header reading ends. A deadline already
// set was started when the previous answer ended (a parked yarn carried it) and stays.
class TIdHeaderDeadline {
 public:
  TIdHeaderDeadline(TIdIOHandler* AIO, std::int32_t ATimeout) : FIO(AIO) {
    // A time-out of 0 or less sets no deadline.
    if (ATimeout > 0 && FIO->ReadDeadline() == 0) {
      // The deadline is an absolute tick: a time-out of 5000 at tick 1000 gives 6000.
      FIO->SetReadDeadline(TickCount64() + static_cast<std::uint64_t>(ATimeout));
    }
  }
  // Cleared on every exit, a carried deadline included, so the body and the handler are never
  // bound by it.
  ~TIdHeaderDeadline() { FIO->SetReadDeadline(0); }
  TIdHeaderDeadline(const TIdHeaderDeadline&) = delete;
  TIdHeaderDeadline& operator=(const TIdHeaderDeadline&) = delete;

 private:
  TIdIOHandler* FIO;
};

// The text before the first ADelim, which is taken off VText with it; all of VText without one.
StringView TakeUntil(StringView& VText, Char ADelim) {
  // Splitting "HTTP/1.1" at '/' gives "HTTP" and leaves "1.1"; without the delimiter, the head is
  // the whole text and VText is left empty.
  const std::size_t p = VText.find(ADelim);
  const StringView LHead = VText.substr(0, p);
  VText = p == StringView::npos ? StringView() : VText.substr(p + 1);
  return LHead;
}

// Bytes a header line took on the wire, counted with CR LF.
std::int64_t HeaderLineSize(const String& ALine) {
  // Every line is counted as ended by CR LF, even one the peer ended with a bare LF.
  return static_cast<std::int64_t>(ALine.size()) + 2;
}

// Lets the guarded setters run while the component is designed or streamed in, even if Active is
// set.
bool IsDesigningOrLoading(const TComponent& AComponent) {
  const TComponentState& LState = AComponent.ComponentState();
  return LState.Contains(csDesigning) || LState.Contains(csLoading);
}

}  // namespace

// Matching is case-insensitive, so "get" gives hcGET.
THTTPCommandType CommandTypeOf(const String& ACommand) {
  const String LCommand = UpperCase(ACommand);
  for (const TCommandName& LEntry : Id_CommandNames) {
    if (SameText(LCommand, LEntry.Name)) return LEntry.Type;
  }
  return hcUnknown;
}

// --- Component ---------------------------------------------------------------------------------

TIdCustomHTTPServer::TIdCustomHTTPServer(TComponent* AOwner) : TIdCustomTCPServer(AOwner) {}

TIdCustomHTTPServer::~TIdCustomHTTPServer() = default;

// A maximum content length of 0 means no limit, and a header time-out of 0 means no header
// deadline; sessions and keep-alive start off.
void TIdCustomHTTPServer::InitializeDefaults() {
  TIdCustomTCPServer::InitializeDefaults();
  FSessionState = false;
  SetDefaultPort(Id_PORT_HTTP);
  FParseParams = true;
  FMIMETable = std::make_unique<TIdThreadSafeMimeTable>(false);
  FSessionTimeOut = 0;
  FAutoStartSession = false;
  FKeepAlive = false;
  FMaximumHeaderLineCount = Id_DefaultMaximumHeaderLineCount;
  FMaximumHeaderSize = Id_DefaultMaximumHeaderSize;
  FMaximumContentLength = 0;
  FHeaderTimeout = 0;
  FSessionIDCookieName = Id_IdDefaultSessionIDCookieName;
}

// Deactivation runs before base destruction, so workers stop while the members they use still
// exist.
void TIdCustomHTTPServer::BeforeDestruction() {
  try {
    SetActive(false);
  } catch (...) {
    // Destruction goes on; everything deactivation could stop has been stopped.
  }
  // Only the list StartServer made is dropped here; a list the user gave stays with its owner.
  if (FSessionList.Implicit()) FSessionList.Set(this, nullptr);
  TIdCustomTCPServer::BeforeDestruction();
}

void TIdCustomHTTPServer::Notification(TComponent* AComponent, TOperation AOperation) {
  // Lets the session list reference forget a component that is being removed, so it is not left
  // pointing at it.
  FSessionList.Removed(AComponent, AOperation);
  TIdCustomTCPServer::Notification(AComponent, AOperation);
}

void TIdCustomHTTPServer::SetSessionList(TIdHTTPCustomSessionList* AValue) {
  // Setting the same list is a no-op, even while active.
  if (AValue == FSessionList) return;
  if (Active()) EIdException::Toss(RSHTTPCannotSwitchSessionListWhenActive);
  FSessionList.Set(this, AValue);
}

void TIdCustomHTTPServer::SetSessionState(bool AValue) {
  if (!IsDesigningOrLoading(*this) && Active()) {
    throw EIdHTTPCannotSwitchSessionStateWhenActive();
  }
  FSessionState = AValue;
}

void TIdCustomHTTPServer::SetSessionIDCookieName(const String& AValue) {
  if (!IsDesigningOrLoading(*this) && Active()) {
    throw EIdHTTPCannotSwitchSessionIDCookieNameWhenActive();
  }
  // A blank or all-space name is refused; a valid name is stored untrimmed.
  if (Trim(AValue).empty()) EIdException::Toss(RSHTTPInvalidCookieName);
  FSessionIDCookieName = AValue;
}

// --- Start and stop ----------------------------------------------------------------------------

void TIdCustomHTTPServer::StartServer() {
  // Sessions are set up before listening starts: workers read these fields without a lock, so
  // they must not change once a connection can arrive.
  if (FSessionList == nullptr) {
    // Owned by the server and marked implicit, so StopSessions and BeforeDestruction know to drop
    // it.
    FSessionList.Set(this, CreateComponent<TIdHTTPDefaultSessionList>(this));
    FSessionList.MarkImplicit();
  }
  if (FSessionTimeOut != 0) {
    FSessionList->SetSessionTimeout(FSessionTimeOut);
  } else {
    // A zero session time-out turns sessions off by overwriting FSessionState, so a later start
    // needs SetSessionState(true) again.
    FSessionState = false;
  }
  // Installed on every start, on a user's list too, so session events reach this server's hooks.
  FSessionList->SetOnSessionStart([this](TIdHTTPSession* ASender) { NotifySessionStart(ASender); });
  FSessionList->SetOnSessionEnd([this](TIdHTTPSession* ASender) { NotifySessionEnd(ASender); });
  if (FSessionState) {
    // The cleaner exists only when sessions are on.
    FSessionCleanupThread = std::make_unique<TIdHTTPSessionCleanerThread>(FSessionList);
  }
  TIdCustomTCPServer::StartServer();
}

void TIdCustomHTTPServer::StopServer() {
  // Workers look sessions up until they have ended, so the list is ended only after the TCP
  // server has joined them; the cleaner goes first.
  std::exception_ptr LFailure;
  // Each of the three steps runs even if an earlier one threw; the first failure is rethrown after
  // all have run.
  try {
    if (FSessionCleanupThread) {
      FSessionCleanupThread->SetPriority(tpNormal);
      FSessionCleanupThread->TerminateAndWaitFor();
      FSessionCleanupThread.reset();
    }
  } catch (...) {
    LFailure = std::current_exception();
  }
  try {
    TIdCustomTCPServer::StopServer();
  } catch (...) {
    if (!LFailure) LFailure = std::current_exception();
  }
  try {
    StopSessions();
  } catch (...) {
    if (!LFailure) LFailure = std::current_exception();
  }
  if (LFailure) std::rethrow_exception(LFailure);
}

void TIdCustomHTTPServer::StopSessions() {
  if (FSessionList == nullptr) return;
  // The implicit list is released so that the next start makes a new one; a user's list only loses
  // its sessions.
  if (FSessionList.Implicit()) {
    SetSessionList(nullptr);
  } else {
    FSessionList->Clear();
  }
}

void TIdCustomHTTPServer::HandleConnect(TIdContext* AContext) {
  TIdTCPConnection* LConnection = AContext->Connection();
  // Only TLS-capable handlers are switched: on a port that QueryUseSSL turns down, they pass bytes
  // through unencrypted. Without a binding, port 0 is asked.
  if (auto* LSSL = dynamic_cast<TIdSSLIOHandlerSocketBase*>(LConnection->IOHandler())) {
    const TIdSocketHandle* LBinding = AContext->Binding();
    LSSL->SetPassThrough(!QueryUseSSL(LBinding != nullptr ? LBinding->Port() : 0));
  }
  TIdCustomTCPServer::HandleConnect(AContext);
}

// --- Sessions ----------------------------------------------------------------------------------

TIdHTTPSessionPtr TIdCustomHTTPServer::CreateSession(TIdContext* AContext,
                                                     TIdHTTPResponseInfo* HTTPResponse,
                                                     TIdHTTPRequestInfo* HTTPRequest) {
  // Returns null when sessions are off or there is no list, so callers must handle a null session.
  if (!FSessionState || FSessionList == nullptr) return nullptr;
  TIdHTTPSessionPtr LSession;
  // A session the hook supplies is added to the list; otherwise the list makes one tied to the
  // remote IP.
  NotifyCreateSession(AContext, LSession);
  if (LSession) {
    FSessionList->Add(LSession);
  } else {
    LSession = FSessionList->CreateUniqueSession(HTTPRequest->RemoteIP());
  }
  // The ID cookie gets path "/" so the client sends it back for every path.
  TIdCookie* LCookie = HTTPResponse->Cookies()->Add();
  LCookie->SetCookieName(FSessionIDCookieName);
  LCookie->SetValue(LSession->SessionID());
  LCookie->SetPath(u"/");
  HTTPResponse->SetSession(LSession);
  HTTPRequest->SetSession(LSession);
  return LSession;
}

bool TIdCustomHTTPServer::EndSession(const String& SessionName, const String& RemoteIP) {
  if (FSessionList == nullptr) return false;
  // Looked up by ID and remote IP; false when there is no list or no match.
  const TIdHTTPSessionPtr LSession = FSessionList->GetSession(SessionName, RemoteIP);
  if (!LSession) return false;
  FSessionList->EndSession(LSession.get());
  return true;
}

bool TIdCustomHTTPServer::LookUpSession(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                                        TIdHTTPResponseInfo* AResponse) {
  bool LContinue = true;
  TIdHTTPSessionPtr LSession;
  if (FSessionState) {
    TIdCookies* LCookies = ARequest->Cookies();
    // Every cookie carrying the session name is tried in order, so a stale duplicate ahead of a
    // valid one does not lose the session.
    for (int i = LCookies->GetCookieIndex(FSessionIDCookieName, 0); i >= 0;
         i = LCookies->GetCookieIndex(FSessionIDCookieName, i + 1)) {
      const String LID = LCookies->GetCookie(i)->Value();
      // With no list, the session stays null and each ID is reported as invalid.
      if (FSessionList != nullptr) LSession = FSessionList->GetSession(LID, ARequest->RemoteIP());
      if (LSession) break;
      // The hook may clear LContinue to stop both the search and the automatic start.
      NotifyInvalidSession(AContext, ARequest, AResponse, LContinue, LID);
      if (!LContinue) break;
    }
    // A new session is started only when none was found, nothing stopped processing and automatic
    // start is on.
    if (!LSession && LContinue && FAutoStartSession) {
      LSession = CreateSession(AContext, AResponse, ARequest);
    }
  }
  // Set on both records in every case, null when there is no session.
  ARequest->SetSession(LSession);
  AResponse->SetSession(LSession);
  // False means the invalid-session hook stopped processing, and DispatchRequest then calls no
  // command handler.
  return LContinue;
}

// --- Hooks -------------------------------------------------------------------------------------

void TIdCustomHTTPServer::ObtainPostStream(TIdContext* AContext, TIdHeaderList* AHeaders,
                                           TStream*& VPostStream) {
  // The hook may leave the stream null; NewPostStream then falls back to a memory stream.
  if (FOnCreatePostStream) FOnCreatePostStream(AContext, AHeaders, VPostStream);
}

void TIdCustomHTTPServer::ReleasePostStream(TIdContext* AContext,
                                            TIdHTTPRequestInfo* ARequestInfo) {
  // The server frees the stream unless the hook clears this.
  bool LCanFree = true;
  if (FOnDoneWithPostStream) FOnDoneWithPostStream(AContext, ARequestInfo, LCanFree);
  // Freed as this step ends when the handler left it to the server.
  const TMaybeOwned<TStream> LStream(LCanFree, ARequestInfo->PostStream());
  // Cleared before LStream frees the stream at the end of this function; the guard in ServeRequest
  // tests this pointer, so no stream is released twice.
  ARequestInfo->SetPostStream(nullptr);
}

void TIdCustomHTTPServer::NotifyCreateSession(TIdContext* AContext,
                                              TIdHTTPSessionPtr& VHTTPSession) {
  // Reset so that a hook which does nothing leaves null, and CreateSession then asks the list.
  VHTTPSession = nullptr;
  if (FOnCreateSession) FOnCreateSession(AContext, VHTTPSession);
}

void TIdCustomHTTPServer::NotifyInvalidSession(TIdContext* AContext,
                                               TIdHTTPRequestInfo* ARequestInfo,
                                               TIdHTTPResponseInfo* AResponseInfo,
                                               bool& VContinueProcessing,
                                               const String& AInvalidSessionID) {
  if (FOnInvalidSession) {
    FOnInvalidSession(AContext, ARequestInfo, AResponseInfo, VContinueProcessing,
                      AInvalidSessionID);
  }
}

void TIdCustomHTTPServer::HandleCommandGet(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                           TIdHTTPResponseInfo* AResponseInfo) {
  if (FOnCommandGet) FOnCommandGet(AContext, ARequestInfo, AResponseInfo);
}

void TIdCustomHTTPServer::HandleCommandOther(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                             TIdHTTPResponseInfo* AResponseInfo) {
  if (FOnCommandOther) FOnCommandOther(AContext, ARequestInfo, AResponseInfo);
}

void TIdCustomHTTPServer::HandleCommandError(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                             TIdHTTPResponseInfo* AResponseInfo,
                                             const Exception& AException) {
  if (FOnCommandError) FOnCommandError(AContext, ARequestInfo, AResponseInfo, AException);
}

bool TIdCustomHTTPServer::CheckHeadersAvailable(TIdContext* AContext, const String& AUri,
                                                TIdHeaderList* AHeaders) {
  bool LContinue = true;
  if (FOnHeadersAvailable) FOnHeadersAvailable(AContext, AUri, AHeaders, LContinue);
  return LContinue;
}

void TIdCustomHTTPServer::FillHeadersBlocked(TIdContext* AContext, TIdHeaderList* AHeaders,
                                             std::int32_t& VResponseNo, String& VResponseText,
                                             String& VContentText) {
  // The refusal starts as 403 with empty text and content, and the hook may change all three.
  VResponseNo = 403;
  VResponseText.clear();
  VContentText.clear();
  if (FOnHeadersBlocked) {
    FOnHeadersBlocked(AContext, AHeaders, VResponseNo, VResponseText, VContentText);
  }
}

bool TIdCustomHTTPServer::CheckHeaderExpectations(TIdContext* AContext,
                                                  const String& AExpectations) {
  // By default only the exact expectation "100-continue", in any case, is met; the hook may
  // overrule it.
  bool LContinue = SameText(AExpectations, u"100-continue");
  if (FOnHeaderExpectations) FOnHeaderExpectations(AContext, AExpectations, LContinue);
  return LContinue;
}

bool TIdCustomHTTPServer::QueryUseSSL(std::uint16_t APort) {
  // Without the hook every port uses TLS; with the hook, a port uses TLS only when the hook says
  // so.
  if (!FOnQuerySSLPort) return true;
  bool LUseSSL = false;
  FOnQuerySSLPort(APort, LUseSSL);
  return LUseSSL;
}

void TIdCustomHTTPServer::NotifySessionEnd(TIdHTTPSession* Sender) {
  if (FOnSessionEnd) FOnSessionEnd(Sender);
}

void TIdCustomHTTPServer::NotifySessionStart(TIdHTTPSession* Sender) {
  if (FOnSessionStart) FOnSessionStart(Sender);
}

namespace {
// The content type of a TLS handshake record, the first byte of every TLS hello.
constexpr std::uint8_t Id_TLSHandshakeRecord = 22;
}  // namespace

// --- The request loop --------------------------------------------------------------------------

bool TIdCustomHTTPServer::RunRequestLoop(TIdContext* AContext) {
  // Returns true only when the connection parked; otherwise it returns false with the connection
  // closed.
  TIdTCPConnection* LConnection = AContext->Connection();
  // The loop ends with the connection closed, however it ends, unless it parks.
  TScopeGuard LClosed([LConnection] { LConnection->Disconnect(false); });
  try {
    // ServeRequest returns true while the connection stays open for another request.
    while (ServeRequest(AContext)) {
      // Waiting for the next request: an idle connection keeps only what it needs.
      TIdIOHandler* LIO = LConnection->IOHandler();
      // Bytes already buffered, such as a pipelined request, are served at once without parking or
      // releasing anything.
      if (LIO == nullptr || !LIO->InputBufferIsEmpty()) continue;
      TIdYarn* LYarn = AContext->Yarn();
      // A parked connection is handed to the yarn to wake when it is readable, so the guard must
      // not close it.
      if (LYarn != nullptr && LYarn->CanPark()) {
        ParkUntilNextRequest(LIO, LYarn);
        LClosed.Dismiss();
        return true;
      }
      // Otherwise the buffers are released, and the next ReadRequestLine blocks for the request.
      LIO->ReleaseWhenIdle();
    }
  } catch (const EIdSocketError& E) {
    // The peer went away: the connection ends without a report.
    const int LError = E.LastError();
    // An abort, reset or shutdown means the peer left; any other socket error goes on to the
    // caller.
    if (LError == Id_WSAECONNABORTED || LError == Id_WSAECONNRESET || LError == Id_WSAESHUTDOWN) {
      return false;
    }
    throw;
  } catch (const EIdClosedSocket&) {
    return false;
  }
  return false;
}

// The yarn wakes at the earlier of the header and read time-outs. Only the header deadline is put
// on the handler, where TIdHeaderDeadline keeps it for the next request. With a header time-out of
// 10000 and a read time-out of 3000 at tick 0, the handler's deadline is 10000 and the park ends
// at 3000.
void TIdCustomHTTPServer::ParkUntilNextRequest(TIdIOHandler* AIO, TIdYarn* AYarn) {
  const std::uint64_t LNow = TickCount64();
  std::uint64_t LDeadline = 0;
  if (FHeaderTimeout > 0) {
    LDeadline = LNow + static_cast<std::uint64_t>(FHeaderTimeout);
    AIO->SetReadDeadline(LDeadline);
  }
  if (AIO->ReadTimeout() > 0) {
    const std::uint64_t LReadEnd = LNow + static_cast<std::uint64_t>(AIO->ReadTimeout());
    if (LDeadline == 0 || LReadEnd < LDeadline) LDeadline = LReadEnd;
  }
  // The receive chunk is released while the connection waits.
  AIO->ReleaseReceiveChunk();
  AYarn->ParkUntilReadable(LDeadline);
}

String TIdCustomHTTPServer::ReadRequestLine(TIdIOHandler* AIO) {
  // A TLS hello on a plain port opens with a handshake record (type 22), which begins no request
  // line, and may hold no line end: waiting for one would keep the connection until the header
  // deadline. So the first bytes are looked at before the line is read; the wait for them has
  // the limits of ReadLn's own (read time-out, deadline, the peer's end).
  if (AIO->InputBufferIsEmpty() && !AIO->CheckForDataOnSource(TIdIOHandler::Id_TimeoutDefault) &&
      AIO->InputBufferIsEmpty()) {
    // Asks about a disconnect before the time-out is thrown.
    AIO->CheckForDisconnect(true, true);
    throw EIdReadTimeout();
  }
  // The first byte is only peeked, not consumed. ReadChunkedBody uses this reader too, so a chunk
  // line that starts with byte 22 is refused the same way.
  if (AIO->InputBuffer()->PeekByte(0) == Id_TLSHandshakeRecord) throw EIdHTTPTLSOnPlainPort();
  String LLine = AIO->ReadLn();
  // A ReadLn that ran out of time returns normally with this flag set, so it is turned into an
  // exception here.
  if (AIO->ReadLnTimedout()) throw EIdReadTimeout();
  return LLine;
}

bool TIdCustomHTTPServer::ServeRequest(TIdContext* AContext) {
  TIdTCPConnection* LConnection = AContext->Connection();
  TIdIOHandler* LIO = LConnection->IOHandler();
  // The request line and the header block arrive under the header deadline.
  std::optional<TIdHeaderDeadline> LDeadline(std::in_place, LIO, FHeaderTimeout);
  const String LLine = ReadRequestLine(LIO);
  // The records exist from the request line on: a kept-alive connection that waits for its
  // next request holds neither.
  const std::unique_ptr<TIdHTTPRequestInfo> LRequest =
      CreateHeaderInfo<TIdHTTPRequestInfo>(static_cast<TPersistent*>(this));
  const std::unique_ptr<TIdHTTPResponseInfo> LResponse = CreateHeaderInfo<TIdHTTPResponseInfo>(
      static_cast<IIdHTTPServer*>(this), LRequest.get(), LConnection);
  TIdHTTPRequestInfo* LReq = LRequest.get();
  TIdHTTPResponseInfo* LResp = LResponse.get();
  LResp->SetServerSoftware(Trim(FServerSoftware));

  String LTarget;
  // False means a 431 refusal was already written.
  if (!ReadRequestHead(LIO, LLine, LReq, LResp, LTarget)) return false;
  // From here on, body reads and the handler run without the header deadline.
  LDeadline.reset();
  LReq->ParseHeaders();
  // Decided before any check that may refuse, and Refuse forces close in any case.
  DecideKeepAlive(LReq, LResp);
  ParseRequestTarget(AContext, LReq, LTarget);
  if (!ValidateRequestHeaders(AContext, LReq, LResp)) return false;
  // Taken before the body is read, from the parsed Content-Type.
  const bool LIsForm = SameText(HeaderMainItem(LReq->ContentType()), Id_FormMediaType);
  if (!ReadRequestBody(AContext, LReq, LResp)) return false;

  {
    // From here on the body stream is released however this stretch is left.
    TScopeGuard LReleased([&] {
      // Tested because DecodeRequestParams may already have released a form body.
      if (LReq->PostStream() != nullptr) ReleasePostStream(AContext, LReq);
    });
    DecodeRequestParams(AContext, LReq, LIsForm);
    ParseRequestCookies(LReq);
    AnswerRequest(AContext, LReq, LResp);
  }
  // Refusals, handlers and FinishResponse may all set close, and the last value decides whether
  // the loop goes on.
  return !LResp->CloseConnection();
}

bool TIdCustomHTTPServer::ReadRequestHead(TIdIOHandler* AIO, const String& ALine,
                                          TIdHTTPRequestInfo* ARequest,
                                          TIdHTTPResponseInfo* AResponse, String& VTarget) {
  const String& LLine = ALine;
  // The last space splits off the version, so a target with spaces survives: in "GET /a b
  // HTTP/1.1" the version is "HTTP/1.1" and the target is "GET /a b".
  const std::size_t LLastSpace = LLine.rfind(u' ');
  if (LLastSpace == String::npos) throw EIdHTTPErrorParsingCommand();
  // Bounds the line count that ReadHeaderBlock reads from the handler.
  AIO->SetMaxCapturedLines(FMaximumHeaderLineCount);

  ARequest->SetRawHTTPCommand(LLine);
  const StringView LVersion = StringView(LLine).substr(LLastSpace + 1);
  ARequest->SetVersion(String(LVersion));
  // "HTTP/1.1": major "." minor after the first "/", each -1 when it is no number.
  StringView LNumbers = LVersion;
  TakeUntil(LNumbers, u'/');
  // "HTTP/1.1" gives major 1 and minor 1; "HTTP/2" gives 2 and -1; text without '/' gives -1 and
  // -1.
  ARequest->SetVersionMajor(TextToInt(TakeUntil(LNumbers, u'.'), -1));
  ARequest->SetVersionMinor(TextToInt(LNumbers, -1));
  VTarget = LLine.substr(0, LLastSpace);

  ARequest->RawHeaders()->Clear();
  // The request line's size counts toward the header size limit.
  if (!ReadHeaderBlock(AIO, ARequest->RawHeaders(), HeaderLineSize(LLine))) {
    return Refuse(AResponse, 431);
  }
  return true;
}

void TIdCustomHTTPServer::DecideKeepAlive(TIdHTTPRequestInfo* ARequest,
                                          TIdHTTPResponseInfo* AResponse) {
  if (!FKeepAlive) {
    AResponse->SetCloseConnection(true);
  } else if (ARequest->IsVersionAtLeast(1, 1)) {
    // HTTP/1.1 stays open unless Connection is exactly "close"; a list such as "close, foo" does
    // not close it.
    AResponse->SetCloseConnection(SameText(ARequest->Connection(), u"close"));
  } else {
    // Older versions close unless Connection is exactly "keep-alive".
    AResponse->SetCloseConnection(!SameText(ARequest->Connection(), u"keep-alive"));
  }
}

void TIdCustomHTTPServer::ParseRequestTarget(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                                             String ATarget) {
  // The target still starts with the method, and spaces after the first one stay in the URI.
  String LCommand = UpperCase(SplitOff(ATarget, u" "));
  // Only POST may be overridden, by MethodOverride first and then by the two headers; any name is
  // taken, unknown ones included.
  if (LCommand == u"POST") {
    String LOverride = ARequest->MethodOverride();
    if (LOverride.empty()) LOverride = ARequest->RawHeaders()->GetValue(u"X-HTTP-Method");
    if (LOverride.empty()) LOverride = ARequest->RawHeaders()->GetValue(u"X-METHOD-OVERRIDE");
    if (!LOverride.empty()) LCommand = UpperCase(LOverride);
  }

  const TIdSocketHandle* LBinding = AContext->Binding();
  // Without a binding the remote IP is empty, and session lookup then keys on it.
  ARequest->SetRemoteIP(LBinding != nullptr ? LBinding->PeerIP() : String());
  ARequest->SetCommand(LCommand);
  ARequest->SetCommandType(CommandTypeOf(LCommand));
  // Split at the first '?': "/a?x=1?y" gives URI "/a" and query "x=1?y".
  ARequest->SetURI(SplitOff(ATarget, u"?"));
  ARequest->SetQueryParams(ATarget);

  // "*", as in "OPTIONS *", is kept as it is rather than parsed as a URI.
  if (ARequest->URI() == u"*") {
    ARequest->SetDocument(u"*");
  } else {
    const TIdURI LURI(ARequest->URI());
    ARequest->SetDocument(TIdURI::URLDecode(LURI.Path()) + TIdURI::URLDecode(LURI.Document()));
    // A host from an absolute-form target is used only when the request has no Host of its own.
    if (!LURI.Host().empty() && ARequest->Host().empty()) ARequest->SetHost(LURI.Host());
  }
}

void TIdCustomHTTPServer::DecodeRequestParams(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                                              bool AIsForm) {
  if (ARequest->PostStream() != nullptr && AIsForm) {
    // Read as 8-bit text, one character per byte, and the stream is released at once.
    ARequest->SetFormParams(
        ReadTextFromStream(*ARequest->PostStream(), -1, TextEncodingOfKind(ek8Bit)));
    ReleasePostStream(AContext, ARequest);
  }
  String LUnparsed = ARequest->FormParams();
  if (!ARequest->QueryParams().empty()) {
    // A form body "a=1" with query "b=2" gives "a=1&b=2".
    LUnparsed =
        LUnparsed.empty() ? ARequest->QueryParams() : LUnparsed + u"&" + ARequest->QueryParams();
  }
  ARequest->SetUnparsedParams(LUnparsed);
  if (FParseParams) {
    // Forms decode the joined text; other requests decode only their query.
    ARequest->DecodeParams(AIsForm ? ARequest->UnparsedParams() : ARequest->QueryParams());
  }
}

void TIdCustomHTTPServer::AnswerRequest(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                                        TIdHTTPResponseInfo* AResponse) {
  TIdIOHandler* LIO = AContext->Connection()->IOHandler();
  bool LFailedAfterHeader = false;
  try {
    DispatchRequest(AContext, ARequest, AResponse);
  } catch (const EIdSocketError&) {
    // Socket failures go to RunRequestLoop, which ends the connection.
    throw;
  } catch (const EIdHTTPUnsupportedAuthorisationScheme& E) {
    // Taken before the report changes the response, since only the handler could have written the
    // header.
    LFailedAfterHeader = AResponse->HeaderHasBeenWritten();
    ChallengeForBasic(AResponse, E);
  } catch (const Exception& E) {
    LFailedAfterHeader = AResponse->HeaderHasBeenWritten();
    ReportCommandFailure(AContext, ARequest, AResponse, E);
  } catch (const std::exception& E) {
    LFailedAfterHeader = AResponse->HeaderHasBeenWritten();
    ReportCommandFailure(AContext, ARequest, AResponse, Exception(Utf8ToString(E.what())));
  }

  try {
    // The handler's failure, or its success, is written out here.
    FinishResponse(LIO, AResponse, LFailedAfterHeader);
  } catch (const EIdHTTPHeaderValueInvalid& E) {
    // Refused before a byte of it was sent: answered as a handler's failure.
    ReportCommandFailure(AContext, ARequest, AResponse, E);
    // Written again with fresh header fields; a second failure goes to the caller.
    FinishResponse(LIO, AResponse, false);
  }
}

void TIdCustomHTTPServer::ChallengeForBasic(TIdHTTPResponseInfo* AResponse,
                                            const Exception& AFailure) {
  AResponse->SetResponseNo(401);
  AResponse->SetContentText(AFailure.Message());
  TStrings* LChallenges = AResponse->WWWAuthenticate();
  bool LHasBasic = false;
  for (int i = 0; i < LChallenges->Count() && !LHasBasic; ++i) {
    String LScheme = LChallenges->Strings(i);
    // The first word of each challenge is its scheme, so "Basic realm=x" counts and Basic is never
    // added twice.
    LHasBasic = SameText(SplitOff(LScheme, u" ", false), u"Basic");
  }
  if (!LHasBasic) LChallenges->Add(u"Basic");
}

void TIdCustomHTTPServer::DispatchRequest(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                                          TIdHTTPResponseInfo* AResponse) {
  // Runs before session lookup and handlers; an unsupported scheme throws, and AnswerRequest turns
  // that into a 401.
  ParseAuthorization(AContext, ARequest);
  if (!LookUpSession(AContext, ARequest, AResponse)) return;
  // HEAD, GET and POST share the get hook; every other type goes to the other hook.
  switch (ARequest->CommandType()) {
    case hcHEAD:
    case hcGET:
    case hcPOST:
      HandleCommandGet(AContext, ARequest, AResponse);
      break;
    default:
      HandleCommandOther(AContext, ARequest, AResponse);
      break;
  }
}

void TIdCustomHTTPServer::ReportCommandFailure(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                                               TIdHTTPResponseInfo* AResponse,
                                               const Exception& AFailure) {
  // The message is the content, framed by its own length: what the handler set for its own
  // content (a length, a stream, a transfer coding) would misframe it.
  if (!AResponse->HeaderHasBeenWritten()) {
    // A bad header value means the header fields themselves were bad, so all of them are reset and
    // the server software is set again.
    if (dynamic_cast<const EIdHTTPHeaderValueInvalid*>(&AFailure) != nullptr) {
      AResponse->ResetHeaderFields();
      AResponse->SetServerSoftware(Trim(FServerSoftware));
    }
    AResponse->ResetContentForFailure();
  }
  // Also set after the header was written, when FinishResponse then writes nothing more.
  AResponse->SetResponseNo(500);
  AResponse->SetContentText(AFailure.Message());
  // The error hook comes last and may change the number and the content.
  HandleCommandError(AContext, ARequest, AResponse, AFailure);
}

void TIdCustomHTTPServer::FinishResponse(TIdIOHandler* AIO, TIdHTTPResponseInfo* AResponse,
                                         bool AFailedAfterHeader) {
  // A header already on the wire announced a body; anything else written now would not match
  // it, so the peer learns of the failure from the connection closing.
  if (AFailedAfterHeader) {
    AResponse->SetCloseConnection(true);
    return;
  }
  TIdJoinedWrite LJoined(AIO, AResponse->HeaderHasBeenWritten());
  if (!AResponse->HeaderHasBeenWritten()) AResponse->WriteHeader();
  LJoined.HeaderDone();
  if (!AResponse->ContentText().empty() || AResponse->ContentStream() != nullptr) {
    // A body that does not match the announced length is not sent; the closed connection tells the
    // peer instead of a misframed reply.
    if (PendingBodyMatchesHeader(*AResponse)) {
      AResponse->WriteContent();
    } else {
      AResponse->SetCloseConnection(true);
    }
  }
  LJoined.Close();
}

bool TIdCustomHTTPServer::ValidateRequestHeaders(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                                                 TIdHTTPResponseInfo* AResponse) {
  // A refusal by the headers hook gets the blocked answer, which closes the connection.
  if (!CheckHeadersAvailable(AContext, ARequest->URI(), ARequest->RawHeaders())) {
    return RefuseBlockedHeaders(AContext, ARequest, AResponse);
  }
  // Checked on the raw headers, so a host taken from an absolute-form target does not satisfy it.
  if (ARequest->IsVersionAtLeast(1, 1) && ARequest->RawHeaders()->GetValue(u"Host").empty()) {
    return Refuse(AResponse, 400);
  }
  // Before the interim reply: a "100 Continue" would ask for a body that is never read.
  if (!CheckBodyFraming(ARequest, AResponse)) return false;
  TIdIOHandler* LIO = AContext->Connection()->IOHandler();
  const String LExpect = ARequest->RawHeaders()->GetValue(u"Expect");
  // Honoured only for HTTP/1.1 and only when no body bytes are buffered yet, since a peer that
  // already sent them needs no interim reply.
  if (ARequest->IsVersionAtLeast(1, 1) && LIO->InputBufferIsEmpty() && !LExpect.empty()) {
    if (!CheckHeaderExpectations(AContext, LExpect)) {
      return Refuse(AResponse, 417);
    }
    // A substring test, so "100-continue" inside a longer list also sends the reply, once the hook
    // has accepted the expectation.
    if (LowerCase(LExpect).find(u"100-continue") != String::npos) LIO->Write(Id_ContinueReply);
  }
  return true;
}

bool TIdCustomHTTPServer::RefuseBlockedHeaders(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                                               TIdHTTPResponseInfo* AResponse) {
  std::int32_t LNo = 403;
  String LText;
  String LContent;
  FillHeadersBlocked(AContext, ARequest->RawHeaders(), LNo, LText, LContent);
  AResponse->SetContentText(LContent);
  try {
    // Refuse writes only the header; the hook's content follows separately.
    Refuse(AResponse, LNo, LText);
  } catch (const EIdHTTPHeaderValueInvalid& E) {
    // Refused before a byte of it was sent (a line break in the status text).
    ReportCommandFailure(AContext, ARequest, AResponse, E);
    FinishResponse(AContext->Connection()->IOHandler(), AResponse, false);
    return false;
  }
  if (!LContent.empty()) AResponse->WriteContent();
  return false;
}

bool TIdCustomHTTPServer::CheckBodyFraming(TIdHTTPRequestInfo* ARequest,
                                           TIdHTTPResponseInfo* AResponse) {
  const String& LCoding = ARequest->TransferEncoding();
  // With no coding or "identity", the body is framed by Content-Length.
  if (LCoding.empty() || SameText(LCoding, u"identity")) {
    if (HasConflictingContentLengths(*ARequest->RawHeaders())) return Refuse(AResponse, 400);
    // Only the announced length is checked here; ReadChunkedBody checks chunked totals.
    if (ARequest->HasContentLength() && FMaximumContentLength > 0 &&
        ARequest->ContentLength() > FMaximumContentLength) {
      return Refuse(AResponse, 413);
    }
    return true;
  }
  // Any coding that names "chunked", such as "gzip, chunked", passes and is read as chunked;
  // anything else gets 400.
  if (LowerCase(LCoding).find(u"chunked") == String::npos) return Refuse(AResponse, 400);
  return true;
}

TStream* TIdCustomHTTPServer::NewPostStream(TIdContext* AContext, TIdHTTPRequestInfo* ARequest) {
  TStream* LStream = nullptr;
  ObtainPostStream(AContext, ARequest->RawHeaders(), LStream);
  // The default stream is freed by ReleasePostStream unless the done hook keeps it.
  if (LStream == nullptr) LStream = new TMemoryStream();
  ARequest->SetPostStream(LStream);
  LStream->SetPosition(0);
  return LStream;
}

bool TIdCustomHTTPServer::ReadRequestBody(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                                          TIdHTTPResponseInfo* AResponse) {
  TIdIOHandler* LIO = AContext->Connection()->IOHandler();
  const String& LCoding = ARequest->TransferEncoding();
  if (LCoding.empty() || SameText(LCoding, u"identity")) {
    // Any Content-Length, 0 included, gives the request a stream, which may be empty.
    if (ARequest->HasContentLength()) {
      TStream* LStream = NewPostStream(AContext, ARequest);
      if (ARequest->ContentLength() > 0) {
        LIO->ReadStream(LStream, ARequest->ContentLength(), false);
        LStream->SetPosition(0);
      }
    } else if (ARequest->CommandType() == hcPOST || ARequest->CommandType() == hcPUT) {
      // Bytes that arrive soon after a POST or PUT without a length are an unframed body and get
      // 411; none means no body.
      if (LIO->InputBufferIsEmpty()) LIO->CheckForDataOnSource(1);
      if (!LIO->InputBufferIsEmpty()) {
        return Refuse(AResponse, 411);
      }
    }
    return true;
  }
  // Chunked: CheckBodyFraming refused every other coding.
  TStream* LStream = NewPostStream(AContext, ARequest);
  // 0 means the whole body was read; anything else is the status to refuse with.
  const std::int32_t LRefusal = ReadChunkedBody(LIO, LStream);
  if (LRefusal != 0) return Refuse(AResponse, LRefusal);
  LStream->SetPosition(0);
  return true;
}

std::int32_t TIdCustomHTTPServer::ReadChunkedBody(TIdIOHandler* AIO, TStream* AStream) {
  // ReadStream takes a signed 64-bit count, so a chunk size above INT64_MAX is read in two parts.
  constexpr std::uint64_t LMaxRead = static_cast<std::uint64_t>(INT64_MAX);
  const std::uint64_t LLimit = FMaximumContentLength > 0
                                   ? static_cast<std::uint64_t>(FMaximumContentLength)
                                   : std::numeric_limits<std::uint64_t>::max();
  std::uint64_t LTotal = 0;
  for (;;) {
    String LSizeLine = ReadRequestLine(AIO);
    const std::size_t LExtension = LSizeLine.find(u';');
    // Chunk extensions are dropped, so "1a;name=x" gives 26 bytes.
    if (LExtension != String::npos) LSizeLine.resize(LExtension);
    const std::optional<std::uint64_t> LSize = HexToUInt64(Trim(LSizeLine));
    if (!LSize) return 400;
    if (*LSize == 0) break;
    // Compared without adding, so the total cannot wrap.
    if (*LSize > LLimit - LTotal) return FMaximumContentLength > 0 ? 413 : 400;
    LTotal += *LSize;
    for (std::uint64_t LLeft = *LSize; LLeft > 0;) {
      const std::uint64_t LPart = LLeft < LMaxRead ? LLeft : LMaxRead;
      AIO->ReadStream(AStream, static_cast<std::int64_t>(LPart), false);
      LLeft -= LPart;
    }
    // The line end after the chunk data is read and its content not checked.
    ReadRequestLine(AIO);
  }
  // Trailer lines are read until the blank line and dropped.
  while (!ReadRequestLine(AIO).empty()) {
  }
  return 0;
}

// Returns false when the size limit is exceeded, which the caller answers with 431; it throws on a
// time-out or too many lines.
bool TIdCustomHTTPServer::ReadHeaderBlock(TIdIOHandler* AIO, TIdHeaderList* AHeaders,
                                          std::int64_t AUsed) {
  // The capture of the header block, line by line, so that its size is known while it
  // arrives: a line is never read further than the bytes left allow.
  const std::int32_t LMaxLines = AIO->MaxCapturedLines();
  std::int64_t LUsed = AUsed;
  for (std::int32_t LCount = 0;;) {
    std::int32_t LMaxLength = -1;
    bool LSizeBinds = false;
    if (FMaximumHeaderSize > 0) {
      // The bytes still allowed, less 2 for the line end: with a maximum of 8192 and 8000 used,
      // 190 are left.
      const std::int64_t LLeft = std::max<std::int64_t>(FMaximumHeaderSize - LUsed - 2, 0);
      const std::int32_t LOwn = AIO->MaxLineLength();
      // The size limit replaces the handler's own line limit only when it is tighter or the
      // handler has none.
      if (LOwn <= 0 || LLeft < LOwn) {
        // At least 1: a limit of 0 means none to ReadLn. A line of that one byte still fails
        // the size check below.
        LMaxLength = static_cast<std::int32_t>(std::max<std::int64_t>(LLeft, 1));
        LSizeBinds = true;
      }
    }
    String LLine;
    try {
      LLine = AIO->ReadLn(u"\n", TIdIOHandler::Id_TimeoutDefault, LMaxLength);
    } catch (const EIdReadLnMaxLineLengthExceeded&) {
      // Exceeding the size-derived limit is a size refusal; exceeding the handler's own limit goes
      // on as its exception.
      if (LSizeBinds) return false;
      throw;
    }
    if (AIO->ReadLnTimedout()) throw EIdReadTimeout();
    // A line cut at the size-derived limit is also a size refusal.
    if (LSizeBinds && AIO->ReadLnSplit()) return false;
    LUsed += HeaderLineSize(LLine);
    // With 8000 used, a 190-character line reaches exactly 8192 and passes.
    if (FMaximumHeaderSize > 0 && LUsed > FMaximumHeaderSize) return false;
    // The blank line ends the block, and its 2 bytes are counted first.
    if (LLine.empty()) return true;
    // Tested before the count is raised.
    if (LMaxLines > 0 && LCount > LMaxLines) throw EIdMaxCaptureLineExceeded();
    ++LCount;
    AHeaders->AddReceivedLine(std::move(LLine));
  }
}

// Always returns false, so callers return its result directly.
bool TIdCustomHTTPServer::Refuse(TIdHTTPResponseInfo* AResponse, std::int32_t AResponseNo,
                                 const String& AResponseText) {
  AResponse->SetResponseNo(AResponseNo);
  if (!AResponseText.empty()) AResponse->SetResponseText(AResponseText);
  // Set before the header is written, so the header announces the close.
  AResponse->SetCloseConnection(true);
  // Only the header is written; callers that have content write it themselves.
  AResponse->WriteHeader();
  return false;
}

void TIdCustomHTTPServer::ParseRequestCookies(TIdHTTPRequestInfo* ARequest) {
  TStringList LCookies;
  // Every Cookie header is gathered and parsed.
  ARequest->RawHeaders()->Extract(u"Cookie", &LCookies);
  if (LCookies.Count() > 0) ARequest->Cookies()->AddClientCookies(LCookies);
}

void TIdCustomHTTPServer::ParseAuthorization(TIdContext* AContext, TIdHTTPRequestInfo* ARequest) {
  String LData = ARequest->RawHeaders()->GetValue(u"Authorization");
  if (LData.empty()) return;
  // The scheme is the first word, and LData keeps the rest as credentials.
  const String LScheme = SplitOff(LData, u" ");
  // Starts from the values the request already holds, so a hook may keep or change them.
  String LUsername = ARequest->AuthUsername();
  String LPassword = ARequest->AuthPassword();
  bool LHandled = false;
  if (FOnParseAuthentication) {
    FOnParseAuthentication(AContext, LScheme, LData, LUsername, LPassword, LHandled);
  }
  // Basic is decoded here only when the hook did not handle the header.
  if (!LHandled && SameText(LScheme, u"Basic")) {
    // One character per byte: a handler that expects UTF-8 re-decodes the bytes.
    DecodeBasicCredentials(LData, LUsername, LPassword);
    LHandled = true;
  }
  ARequest->SetAuthUsername(LUsername);
  ARequest->SetAuthPassword(LPassword);
  // Set before the throw below, so the records show the values even for an unsupported scheme.
  ARequest->SetAuthExists(LHandled);
  // An unhandled scheme throws, and AnswerRequest answers it with a 401 Basic challenge.
  if (!LHandled) throw EIdHTTPUnsupportedAuthorisationScheme();
}

}  // namespace lanvex
