// The HTTP/1.0 and HTTP/1.1 server: HTTP settings and events on top of the TCP server, sessions
// that live while the server is active, and the per-connection request loop (read a request,
// check it, read its body, dispatch it to the command events, write the response, repeat while
// the connection stays open).
//
// Threads: every event except OnSessionStart and OnSessionEnd runs on the worker thread of the
// connection concerned; those two run on whichever thread starts or ends the session. Settings
// are read without locks by every worker: change them only while the server is inactive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "http/IdCustomHTTPServerRequest.h"
#include "http/IdCustomHTTPServerResponse.h"
#include "http/IdCustomHTTPServerSession.h"
#include "tcp/IdCustomTCPServer.h"

namespace lanvex {

LANVEX_EXCEPTION(EIdHTTPErrorParsingCommand, EIdHTTPServerError, u"Error in parsing command.");
LANVEX_EXCEPTION(EIdHTTPTLSOnPlainPort, EIdHTTPServerError,
                 u"A TLS handshake reached a port that serves plain HTTP.");
LANVEX_EXCEPTION(EIdHTTPUnsupportedAuthorisationScheme, EIdHTTPServerError,
                 u"Unsupported authorization scheme.");
LANVEX_EXCEPTION(EIdHTTPCannotSwitchSessionStateWhenActive, EIdHTTPServerError,
                 u"Cannot change session state when the server is active.");
LANVEX_EXCEPTION(EIdHTTPCannotSwitchSessionIDCookieNameWhenActive, EIdHTTPServerError,
                 u"Cannot change session ID cookie name when the server is active.");

inline constexpr char16_t RSHTTPCannotSwitchSessionListWhenActive[] =
    u"Cannot change session list when the server is active.";
inline constexpr char16_t RSHTTPInvalidCookieName[] = u"Invalid cookie name";

// The command type a method name selects (letter case ignored); hcUnknown for any other name.
THTTPCommandType CommandTypeOf(const String& ACommand);

using TIdHTTPCreatePostStream =
    std::function<void(TIdContext* AContext, TIdHeaderList* AHeaders, TStream*& VPostStream)>;
using TIdHTTPDoneWithPostStream =
    std::function<void(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, bool& VCanFree)>;
using TIdHTTPCreateSession =
    std::function<void(TIdContext* ASender, TIdHTTPSessionPtr& VHTTPSession)>;
using TIdHTTPInvalidSessionEvent = std::function<void(
    TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo,
    bool& VContinueProcessing, const String& AInvalidSessionID)>;
using TIdHTTPParseAuthenticationEvent =
    std::function<void(TIdContext* AContext, const String& AAuthType, const String& AAuthData,
                       String& VUsername, String& VPassword, bool& VHandled)>;
using TIdHTTPCommandEvent = std::function<void(
    TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo)>;
using TIdHTTPCommandError =
    std::function<void(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                       TIdHTTPResponseInfo* AResponseInfo, const Exception& AException)>;
using TIdHTTPHeadersAvailableEvent = std::function<void(
    TIdContext* AContext, const String& AUri, TIdHeaderList* AHeaders, bool& VContinueProcessing)>;
using TIdHTTPHeadersBlockedEvent =
    std::function<void(TIdContext* AContext, TIdHeaderList* AHeaders, std::int32_t& VResponseNo,
                       String& VResponseText, String& VContentText)>;
using TIdHTTPHeaderExpectationsEvent = std::function<void(
    TIdContext* AContext, const String& AExpectations, bool& VContinueProcessing)>;
using TIdHTTPQuerySSLPortEvent = std::function<void(std::uint16_t APort, bool& VUseSSL)>;

class TIdCustomHTTPServer : public TIdCustomTCPServer, public IIdHTTPServer {
 protected:
  friend class TComponentLifetime;
  explicit TIdCustomHTTPServer(TComponent* AOwner);
  ~TIdCustomHTTPServer() override;

 public:
  static constexpr std::uint16_t Id_PORT_HTTP = 80;
  static constexpr std::int32_t Id_DefaultMaximumHeaderLineCount = 1024;
  // Request line and header lines together. Browsers send well under 8 KiB, large cookie sets
  // reach 16 to 32 KiB; 64 KiB leaves room for those and still stops one request from making
  // a worker buffer megabytes (1024 lines of 16 KiB each) before any handler runs.
  static constexpr std::int32_t Id_DefaultMaximumHeaderSize = 64 * 1024;

  String ClassName() const override { return u"TIdCustomHTTPServer"; }
  // Full deactivation, then the implicit session list goes.
  void BeforeDestruction() override;

  // A new session for the request (cookie added to the response), or none when sessions are
  // off or there is no session list.
  TIdHTTPSessionPtr CreateSession(TIdContext* AContext, TIdHTTPResponseInfo* HTTPResponse,
                                  TIdHTTPRequestInfo* HTTPRequest);
  // Ends the session with that id and remote address; false when there is none.
  bool EndSession(const String& SessionName, const String& RemoteIP = String());

  bool AutoStartSession() const { return FAutoStartSession; }
  void SetAutoStartSession(bool AValue) { FAutoStartSession = AValue; }
  bool KeepAlive() const { return FKeepAlive; }
  void SetKeepAlive(bool AValue) { FKeepAlive = AValue; }
  bool ParseParams() const { return FParseParams; }
  void SetParseParams(bool AValue) { FParseParams = AValue; }
  const String& ServerSoftware() const { return FServerSoftware; }
  void SetServerSoftware(const String& AValue) { FServerSoftware = AValue; }
  TIdThreadSafeMimeTable* MIMETable() const override { return FMIMETable.get(); }
  // Not owned unless the server created it (implicit); cleared when that component goes.
  TIdHTTPCustomSessionList* SessionList() const { return FSessionList; }
  void SetSessionList(TIdHTTPCustomSessionList* AValue);
  bool SessionState() const { return FSessionState; }
  void SetSessionState(bool AValue);
  // Milliseconds; 0 switches sessions off when the server starts.
  std::int32_t SessionTimeOut() const { return FSessionTimeOut; }
  void SetSessionTimeOut(std::int32_t AValue) { FSessionTimeOut = AValue; }
  std::int32_t MaximumHeaderLineCount() const { return FMaximumHeaderLineCount; }
  void SetMaximumHeaderLineCount(std::int32_t AValue) { FMaximumHeaderLineCount = AValue; }
  // Bytes of the request line and header lines, each counted with CR LF; beyond it the
  // request gets 431 and the connection closes. 0: no limit.
  std::int32_t MaximumHeaderSize() const { return FMaximumHeaderSize; }
  void SetMaximumHeaderSize(std::int32_t AValue) { FMaximumHeaderSize = AValue; }
  // The largest request body, announced or chunked; a larger one gets 413 and the connection
  // closes without the rest being read. 0: no limit.
  std::int64_t MaximumContentLength() const { return FMaximumContentLength; }
  void SetMaximumContentLength(std::int64_t AValue) { FMaximumContentLength = AValue; }
  // Milliseconds from the start of the wait for a request until its header block must be
  // whole (also the longest idle time between kept-alive requests); then the connection
  // closes without a reply. 0: no limit.
  std::int32_t HeaderTimeout() const { return FHeaderTimeout; }
  void SetHeaderTimeout(std::int32_t AValue) { FHeaderTimeout = AValue; }
  const String& SessionIDCookieName() const override { return FSessionIDCookieName; }
  TPersistent* AsOwner() override { return this; }
  void SetSessionIDCookieName(const String& AValue);
  bool ImplicitSessionList() const { return FSessionList.Implicit(); }

  void SetOnCreatePostStream(TIdHTTPCreatePostStream AValue) {
    FOnCreatePostStream = std::move(AValue);
  }
  void SetOnDoneWithPostStream(TIdHTTPDoneWithPostStream AValue) {
    FOnDoneWithPostStream = std::move(AValue);
  }
  void SetOnCreateSession(TIdHTTPCreateSession AValue) { FOnCreateSession = std::move(AValue); }
  void SetOnInvalidSession(TIdHTTPInvalidSessionEvent AValue) {
    FOnInvalidSession = std::move(AValue);
  }
  void SetOnParseAuthentication(TIdHTTPParseAuthenticationEvent AValue) {
    FOnParseAuthentication = std::move(AValue);
  }
  void SetOnSessionEnd(TIdHTTPSessionEndEvent AValue) { FOnSessionEnd = std::move(AValue); }
  void SetOnSessionStart(TIdHTTPSessionStartEvent AValue) { FOnSessionStart = std::move(AValue); }
  void SetOnCommandGet(TIdHTTPCommandEvent AValue) { FOnCommandGet = std::move(AValue); }
  void SetOnCommandOther(TIdHTTPCommandEvent AValue) { FOnCommandOther = std::move(AValue); }
  void SetOnCommandError(TIdHTTPCommandError AValue) { FOnCommandError = std::move(AValue); }
  void SetOnHeadersAvailable(TIdHTTPHeadersAvailableEvent AValue) {
    FOnHeadersAvailable = std::move(AValue);
  }
  void SetOnHeadersBlocked(TIdHTTPHeadersBlockedEvent AValue) {
    FOnHeadersBlocked = std::move(AValue);
  }
  void SetOnHeaderExpectations(TIdHTTPHeaderExpectationsEvent AValue) {
    FOnHeaderExpectations = std::move(AValue);
  }
  void SetOnQuerySSLPort(TIdHTTPQuerySSLPortEvent AValue) { FOnQuerySSLPort = std::move(AValue); }

 protected:
  void InitializeDefaults() override;
  void Notification(TComponent* AComponent, TOperation AOperation) override;
  void HandleConnect(TIdContext* AContext) override;
  bool HandleExecute(TIdContext* AContext) override { return RunRequestLoop(AContext); }
  void StartServer() override;
  void StopServer() override;

  virtual void ObtainPostStream(TIdContext* AContext, TIdHeaderList* AHeaders,
                                TStream*& VPostStream);
  virtual void ReleasePostStream(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo);
  virtual void NotifyCreateSession(TIdContext* AContext, TIdHTTPSessionPtr& VHTTPSession);
  virtual void NotifyInvalidSession(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                    TIdHTTPResponseInfo* AResponseInfo, bool& VContinueProcessing,
                                    const String& AInvalidSessionID);
  virtual void HandleCommandGet(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                TIdHTTPResponseInfo* AResponseInfo);
  virtual void HandleCommandOther(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                  TIdHTTPResponseInfo* AResponseInfo);
  virtual void HandleCommandError(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                  TIdHTTPResponseInfo* AResponseInfo, const Exception& AException);
  virtual bool CheckHeadersAvailable(TIdContext* AContext, const String& AUri,
                                     TIdHeaderList* AHeaders);
  virtual void FillHeadersBlocked(TIdContext* AContext, TIdHeaderList* AHeaders,
                                  std::int32_t& VResponseNo, String& VResponseText,
                                  String& VContentText);
  virtual bool CheckHeaderExpectations(TIdContext* AContext, const String& AExpectations);
  virtual bool QueryUseSSL(std::uint16_t APort);
  virtual void NotifySessionEnd(TIdHTTPSession* Sender);
  virtual void NotifySessionStart(TIdHTTPSession* Sender);

  // The request loop of one connection; false when the connection has ended (on a thread, the
  // only way it returns). On a yarn that can park (a fiber) it returns true after a kept-alive
  // answer once the input is used up, so the yarn can wait for the next request without a
  // stack; the next step goes on with that request.
  bool RunRequestLoop(TIdContext* AContext);

  bool FAutoStartSession = false;
  bool FKeepAlive = false;
  bool FParseParams = true;
  String FServerSoftware;
  std::unique_ptr<TIdThreadSafeMimeTable> FMIMETable;
  TImplicitComponentRef<TIdHTTPCustomSessionList> FSessionList;
  bool FSessionState = false;
  std::int32_t FSessionTimeOut = 0;
  TIdHTTPCreatePostStream FOnCreatePostStream;
  TIdHTTPDoneWithPostStream FOnDoneWithPostStream;
  TIdHTTPCreateSession FOnCreateSession;
  TIdHTTPInvalidSessionEvent FOnInvalidSession;
  TIdHTTPParseAuthenticationEvent FOnParseAuthentication;
  TIdHTTPSessionEndEvent FOnSessionEnd;
  TIdHTTPSessionStartEvent FOnSessionStart;
  TIdHTTPCommandEvent FOnCommandGet;
  TIdHTTPCommandEvent FOnCommandOther;
  TIdHTTPCommandError FOnCommandError;
  TIdHTTPHeadersAvailableEvent FOnHeadersAvailable;
  TIdHTTPHeadersBlockedEvent FOnHeadersBlocked;
  TIdHTTPHeaderExpectationsEvent FOnHeaderExpectations;
  TIdHTTPQuerySSLPortEvent FOnQuerySSLPort;
  std::unique_ptr<TIdHTTPSessionCleanerThread> FSessionCleanupThread;
  std::int32_t FMaximumHeaderLineCount = Id_DefaultMaximumHeaderLineCount;
  std::int32_t FMaximumHeaderSize = Id_DefaultMaximumHeaderSize;
  std::int64_t FMaximumContentLength = 0;
  std::int32_t FHeaderTimeout = 0;
  String FSessionIDCookieName;

 private:
  // One request on the connection; false when the connection ends after it.
  bool ServeRequest(TIdContext* AContext);
  String ReadRequestLine(TIdIOHandler* AIO);
  // Between two kept-alive requests on a yarn that parks: the next request's header deadline
  // starts now (as the next step would start it), and the yarn waits for input at most until
  // that deadline or the read time-out.
  void ParkUntilNextRequest(TIdIOHandler* AIO, TIdYarn* AYarn);
  // The request line ALine and the header block after it; VTarget is the line without its
  // version. False when the request was refused.
  bool ReadRequestHead(TIdIOHandler* AIO, const String& ALine, TIdHTTPRequestInfo* ARequest,
                       TIdHTTPResponseInfo* AResponse, String& VTarget);
  // Whether the connection stays open after the response, from KeepAlive and the request.
  void DecideKeepAlive(TIdHTTPRequestInfo* ARequest, TIdHTTPResponseInfo* AResponse);
  // The command (with its override), the peer's address, the URI, the query and the document.
  void ParseRequestTarget(TIdContext* AContext, TIdHTTPRequestInfo* ARequest, String ATarget);
  // The form and query parameters; a form body is read and its stream released.
  void DecodeRequestParams(TIdContext* AContext, TIdHTTPRequestInfo* ARequest, bool AIsForm);
  // Runs the command and writes what it answered, or the failure's reply.
  void AnswerRequest(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                     TIdHTTPResponseInfo* AResponse);
  // The 401 reply for an unsupported authorization scheme, with a Basic challenge.
  static void ChallengeForBasic(TIdHTTPResponseInfo* AResponse, const Exception& AFailure);
  // The header block into AHeaders under the capture limits and MaximumHeaderSize, of which
  // the request line took AUsed bytes; false when the block is larger.
  bool ReadHeaderBlock(TIdIOHandler* AIO, TIdHeaderList* AHeaders, std::int64_t AUsed);
  // Answers the request with AResponseNo (and AResponseText, when given) and closes: the
  // request ends here. Returns false, the request step's answer.
  static bool Refuse(TIdHTTPResponseInfo* AResponse, std::int32_t AResponseNo,
                     const String& AResponseText = String());
  // The checks of the header block, up to the interim reply; false when the request was
  // refused.
  bool ValidateRequestHeaders(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                              TIdHTTPResponseInfo* AResponse);
  // The answer of OnHeadersBlocked; a status text that cannot go into a status line is
  // answered as a handler's failure. Returns false.
  bool RefuseBlockedHeaders(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                            TIdHTTPResponseInfo* AResponse);
  // What the headers say of the body's framing: conflicting lengths, a length over
  // MaximumContentLength, an unknown transfer coding. False when the request was refused.
  bool CheckBodyFraming(TIdHTTPRequestInfo* ARequest, TIdHTTPResponseInfo* AResponse);
  // The body the framing check let through; false when the request was refused.
  bool ReadRequestBody(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                       TIdHTTPResponseInfo* AResponse);
  // Reads the chunks and trailers into AStream: 400 for a size line that is not a hexadecimal
  // number of 64 bits, 413 when the sizes add up past MaximumContentLength, else 0.
  std::int32_t ReadChunkedBody(TIdIOHandler* AIO, TStream* AStream);
  TStream* NewPostStream(TIdContext* AContext, TIdHTTPRequestInfo* ARequest);
  void ParseRequestCookies(TIdHTTPRequestInfo* ARequest);
  void ParseAuthorization(TIdContext* AContext, TIdHTTPRequestInfo* ARequest);
  bool LookUpSession(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                     TIdHTTPResponseInfo* AResponse);
  // Steps that run under the failure guard: authorization, session and dispatch.
  void DispatchRequest(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                       TIdHTTPResponseInfo* AResponse);
  // The 500 reply for a failed command, then OnCommandError.
  void ReportCommandFailure(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                            TIdHTTPResponseInfo* AResponse, const Exception& AFailure);
  // Writes what the handler left; nothing more once a failure followed the header.
  void FinishResponse(TIdIOHandler* AIO, TIdHTTPResponseInfo* AResponse, bool AFailedAfterHeader);
  // The stop of the session cleaner and of the session list.
  void StopSessions();
};

// The server with its command events published for the window's layout.
class TIdHTTPServer : public TIdCustomHTTPServer {
 protected:
  using TIdCustomHTTPServer::TIdCustomHTTPServer;
  ~TIdHTTPServer() override = default;

 public:
  String ClassName() const override { return u"TIdHTTPServer"; }
};

}  // namespace lanvex
