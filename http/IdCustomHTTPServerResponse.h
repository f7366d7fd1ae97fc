// The response a command handler fills in for one request, and the writing of it in HTTP/1.1
// form (status line, headers, cookies, body), redirecting, closing the session and serving
// files; and the lock-guarded media-type table the server shares among its connections.
// A response belongs to one request on one worker thread.
#pragma once

#include <cstdint>
#include <memory>

#include "base/IdExceptionCore.h"
#include "cookies_auth/IdCookie.h"
#include "http/IdCustomHTTPServerRequest.h"
#include "http/IdCustomHTTPServerSession.h"
#include "http/IdHTTPHeaderInfo.h"
#include "platform/Owned.h"
#include "protocol/IdGlobalProtocolsMime.h"
#include "thread/IdThreadSafe.h"

namespace lanvex {

class TIdContext;
class TIdHTTPHeaderBlock;
class TIdIOHandler;
class TIdTCPConnection;
class TIdThreadSafeMimeTable;

LANVEX_EXCEPTION(EIdHTTPServerError, EIdException, u"");
LANVEX_EXCEPTION(EIdHTTPHeaderAlreadyWritten, EIdHTTPServerError,
                 u"Header has already been written.");
LANVEX_EXCEPTION(EIdHTTPHeaderValueInvalid, EIdHTTPServerError,
                 u"A response header holds a CR, LF or NUL character.");

// The status text of a response number; "Unknown Response Code" for numbers without one.
String HTTPResponseText(std::int32_t AResponseNo);

// The encoding of a body charset, shared: building one opens converters, and a response needs
// it for its length and again for its body.
IIdTextEncodingPtr BodyEncoding(const String& ACharset);

// Joins a response's header and body into one send when nothing around it buffers already: a
// body sent on its own right after the header waits for the peer's delayed acknowledgement
// while Nagle's algorithm is on. Pieces of WriteBufferThreshold leave as they fill, so a large
// body is not held whole. Unless Close is reached, the complete header and the body written so
// far are sent, an unfinished header is dropped.
class TIdJoinedWrite {
 public:
  TIdJoinedWrite(TIdIOHandler* AIO, bool AHeaderDone);
  ~TIdJoinedWrite();
  TIdJoinedWrite(const TIdJoinedWrite&) = delete;
  TIdJoinedWrite& operator=(const TIdJoinedWrite&) = delete;

  void HeaderDone() { FHeaderDone = true; }
  void Close();

 private:
  TIdIOHandler* FIO;
  bool FOpenedHere;
  bool FHeaderDone;
};

// What a response needs of the server it belongs to. The HTTP server implements this interface
// and hands itself to every response it creates.
class IIdHTTPServer {
 public:
  // The media-type table used to find a served file's content type.
  virtual TIdThreadSafeMimeTable* MIMETable() const = 0;
  // The name of the cookie that carries the session id.
  virtual const String& SessionIDCookieName() const = 0;
  // The server as the owner of its records (a cast across the hierarchy costs more).
  virtual TPersistent* AsOwner() = 0;

 protected:
  ~IIdHTTPServer() = default;
};

class TIdHTTPResponseInfo : public TIdResponseHeaderInfo {
 protected:
  friend class TIdHeaderInfoLifetime;
  // AServer is the owner (may be none); the three references are not owned.
  TIdHTTPResponseInfo(IIdHTTPServer* AServer, TIdHTTPRequestInfo* ARequestInfo,
                      TIdTCPConnection* AConnection);

 public:
  ~TIdHTTPResponseInfo() override;

  String ClassName() const override { return u"TIdHTTPResponseInfo"; }

  // The response header fields, then Server, Location, Last-Modified (local time) and the
  // authentication challenges.
  void BuildHeaders() override;

  // Status line, header lines and Set-Cookie lines in one buffered write. The lines are
  // composed from the fields where they can be; the raw list is then built on its first read.
  // A second call raises EIdHTTPHeaderAlreadyWritten. A line holding CR, LF or NUL raises
  // EIdHTTPHeaderValueInvalid before anything is written, and the header counts as not written.
  void WriteHeader();
  // The header if not yet written, then the body (none for HEAD, 1xx, 204 and 304).
  void WriteContent();
  // 302 to AURL; nothing is written.
  void Redirect(const String& AURL);
  // Before a failure's message becomes the content: forgets the length, the transfer coding and
  // the content stream the handler set, so the failure's answer is framed by its own length.
  void ResetContentForFailure();
  // After EIdHTTPHeaderValueInvalid: every header field, custom line, challenge and cookie the
  // handler set is dropped (any of them may hold the bad value); status and Connection stay.
  void ResetHeaderFields();
  // Expires the session cookie, ends the session and forgets it (also in the request).
  void CloseSession();
  // Sends the header and the whole file AFile (a POSIX path); returns the bytes sent. A failure
  // or a short transfer after the header went out closes the connection.
  virtual std::int64_t ServeFile(TIdContext* AContext, const String& AFile);
  // 404 for a missing file, 304 when If-Modified-Since is within 2 seconds of the file's time,
  // otherwise ServeFile with Last-Modified set. Writes nothing in the first two cases.
  std::int64_t SmartServeFile(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                              const String& AFile);

  const String& AuthRealm() const { return FAuthRealm; }
  void SetAuthRealm(const String& AValue) { FAuthRealm = AValue; }
  bool CloseConnection() const { return FCloseConnection; }
  // Also sets the Connection header field to "close" or "keep-alive".
  void SetCloseConnection(bool AValue);
  // The content to send when ContentText is empty. Freed by the response when
  // FreeContentStream is set (the default), otherwise only forgotten. Setting another stream
  // forgets the previous one without freeing it: its caller decides about it.
  TStream* ContentStream() const { return FContentStream.Get(); }
  void SetContentStream(TStream* AValue) { FContentStream.Replace(AValue); }
  const String& ContentText() const { return FContentText; }
  void SetContentText(const String& AValue) { FContentText = AValue; }
  // A text made for the answer (every lanvex request's message) is taken over, not copied.
  void SetContentText(String&& AValue) { FContentText = std::move(AValue); }
  TIdCookies* Cookies() const;
  void SetCookies(const TIdCookies* AValue) { Cookies()->Assign(AValue); }
  bool FreeContentStream() const { return FContentStream.Owned(); }
  void SetFreeContentStream(bool AValue) { FContentStream.SetOwned(AValue); }
  bool HeaderHasBeenWritten() const { return FHeaderHasBeenWritten; }
  void SetHeaderHasBeenWritten(bool AValue) { FHeaderHasBeenWritten = AValue; }
  std::int32_t ResponseNo() const { return FResponseNo; }
  // Also sets ResponseText; 404 also sets CloseConnection.
  void SetResponseNo(std::int32_t AValue);
  const String& ResponseText() const { return FResponseText; }
  void SetResponseText(const String& AValue) { FResponseText = AValue; }
  IIdHTTPServer* HTTPServer() const { return FHTTPServer; }
  const String& ServerSoftware() const { return GetServer(); }
  void SetServerSoftware(const String& AValue) { SetServer(AValue); }
  const String& GetServer() const { return FServer; }
  void SetServer(const String& AValue) { FServer = AValue; }
  // Shared with the request record; see TIdHTTPRequestInfo::Session.
  const TIdHTTPSessionPtr& Session() const { return FSession; }
  void SetSession(TIdHTTPSessionPtr AValue) { FSession = std::move(AValue); }
  TIdHTTPRequestInfo* RequestInfo() const { return FRequestInfo; }

 protected:
  // Frees the content stream when FreeContentStream, and forgets it.
  void DropContentStream();
  // The content length a header without one announces.
  std::int64_t ComputedContentLength() const;
  // Whether this status may carry a body at all (not 1xx, 204 or 304).
  bool StatusAllowsBody() const;
  // Whether a body goes out for this status and request method.
  bool BodyAllowed() const;
  // "<HTML><BODY><B>", the status number and text, "</B></BODY></HTML>".
  String DefaultBody() const;
  // Whether the header's lines can be composed straight from the fields (ComposeHeaderLines)
  // with the bytes BuildHeaders' list would give.
  bool CanComposeHeader() const;
  // The lines of BuildHeaders into VBlock without the raw list; false for a line refused.
  bool ComposeHeaderLines(TIdHTTPHeaderBlock& VBlock) const;

  String FAuthRealm;
  // The connection written to; not owned. Hides the Connection header field of the base, which
  // is reached through Connection()/SetConnection().
  TIdTCPConnection* FConnection;
  std::int32_t FResponseNo = 0;
  mutable std::unique_ptr<TIdCookies> FCookies;  // made on first use: most answers set none
  TMaybeOwned<TStream> FContentStream{true};     // owned while FreeContentStream
  String FContentText;
  bool FCloseConnection = false;
  bool FHeaderHasBeenWritten = false;
  String FResponseText;
  IIdHTTPServer* FHTTPServer;  // not owned
  TIdHTTPSessionPtr FSession;
  TIdHTTPRequestInfo* FRequestInfo;  // not owned
};

// The media-type table under a mutex: every operation holds it while it runs.
class TIdThreadSafeMimeTable : public TIdThreadSafe {
 public:
  // AutoFill false: the table fills itself on first use.
  explicit TIdThreadSafeMimeTable(bool AutoFill = false);
  ~TIdThreadSafeMimeTable() override;

  void BuildCache();
  void AddMimeType(const String& Ext, const String& MIMEType, bool ARaiseOnError = true);
  String GetFileMIMEType(const String& AFileName);
  String GetDefaultFileExt(const String& MIMEType);
  void LoadFromStrings(const TStrings& AStrings, Char MimeSeparator = u'=');
  void SaveToStrings(TStrings& AStrings, Char MimeSeparator = u'=');
  bool LoadTypesFromOS();
  void SetLoadTypesFromOS(bool AValue);
  TIdMimeTableBuildCacheEvent OnBuildCache();
  void SetOnBuildCache(TIdMimeTableBuildCacheEvent AValue);

  // Locks and hands out the table for several operations in one stretch; Unlock must follow.
  TIdMimeTable* Lock() ACQUIRE(FCriticalSection);
  void Unlock() RELEASE(FCriticalSection);

 private:
  std::unique_ptr<TIdMimeTable> FTable GUARDED_BY(FCriticalSection);
};

}  // namespace lanvex
