// TLS over the socket stack with OpenSSL 3: the options and the shared context, the connection
// handler (server side and client side) and the server handler that gives every accepted
// connection one. The encrypted bytes travel through the handler's own socket binding (a BIO
// whose read and write are the binding's Receive and Send) and every wait through its Readable,
// so read time-outs, the header deadline and a close from another thread act as on plain TCP.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <exception>
#include <memory>

#include "io/IdSSL.h"
#include "io/IdX509.h"
#include "platform/Sync.h"

namespace lanvex {

// The handshake failed (protocol, version, certificate, alert); the message has the reason.
LANVEX_EXCEPTION(EIdOSSLHandshakeError, EIdOpenSSLError, u"");

inline constexpr char16_t RSOSSLHandshakeFailed[] = u"TLS handshake failed: %s";
inline constexpr char16_t RSOSSLConnectionFailed[] = u"TLS connection failed: %s";
inline constexpr char16_t RSOSSLCouldNotSetUp[] = u"Could not set up TLS: %s";
inline constexpr char16_t RSOSSLServerNeedsCertificate[] =
    u"A TLS server needs a certificate and its private key.";
inline constexpr char16_t RSOSSLNoContext[] =
    u"This connection has no TLS context: its server handler gives it one.";
inline constexpr char16_t RSOSSLPassThroughAfterStart[] =
    u"TLS has started on this connection; it cannot go back to plain bytes.";
inline constexpr char16_t RSOSSLPeerClosed[] = u"the peer closed the connection";

// The lowest protocol version a context accepts; nothing below TLS 1.2 can be chosen.
enum TIdSSLVersion { sslvTLSv1_2, sslvTLSv1_3 };
enum TIdSSLMode { sslmClient, sslmServer };
// Client side: whether a peer certificate that does not verify ends the handshake. Either way
// the outcome is kept (VerifyResult).
enum TIdSSLVerifyMode { sslvrfNone, sslvrfPeer };

// What a context is made from. Plain values; copy freely.
class TIdSSLOptions {
 public:
  TIdSSLMode Mode() const { return FMode; }
  void SetMode(TIdSSLMode AValue) { FMode = AValue; }
  TIdSSLVersion MinVersion() const { return FMinVersion; }
  void SetMinVersion(TIdSSLVersion AValue) { FMinVersion = AValue; }
  // Server: PEM certificate (then its chain) and PEM key; KeyFile empty: in CertFile.
  const String& CertFile() const { return FCertFile; }
  void SetCertFile(const String& AValue) { FCertFile = AValue; }
  const String& KeyFile() const { return FKeyFile; }
  void SetKeyFile(const String& AValue) { FKeyFile = AValue; }
  // Server: a certificate with key held in memory, used instead of the files when not empty.
  const TIdX509& Certificate() const { return FCertificate; }
  void SetCertificate(const TIdX509& AValue) { FCertificate = AValue; }
  // Client: PEM certificates trusted besides the system's own.
  const String& RootCertFile() const { return FRootCertFile; }
  void SetRootCertFile(const String& AValue) { FRootCertFile = AValue; }
  TIdSSLVerifyMode VerifyMode() const { return FVerifyMode; }
  void SetVerifyMode(TIdSSLVerifyMode AValue) { FVerifyMode = AValue; }
  // TLS 1.2 cipher list in OpenSSL's syntax; empty: OpenSSL's default secure list.
  const String& CipherList() const { return FCipherList; }
  void SetCipherList(const String& AValue) { FCipherList = AValue; }

 private:
  TIdSSLMode FMode = sslmClient;
  TIdSSLVersion FMinVersion = sslvTLSv1_2;
  String FCertFile;
  String FKeyFile;
  TIdX509 FCertificate;
  String FRootCertFile;
  TIdSSLVerifyMode FVerifyMode = sslvrfPeer;
  String FCipherList;
};

// One OpenSSL context: protocol limits, certificate, ALPN, session tickets. Shared by every
// connection made with it (std::shared_ptr) and safe for any number of threads once made.
class TIdSSLContext {
 public:
  // Session-ticket keys live in memory only; a new one is made after this many seconds, and
  // tickets of the one before are still taken (and renewed) for as long again.
  static constexpr std::uint64_t Id_TicketKeyLifetimeMs = 60 * 60 * 1000;
  // A resumed session is refused after this many seconds (OpenSSL's own default).
  static constexpr long Id_SessionLifetimeSeconds = 2 * 60 * 60;

  // Raises EIdOSSLCertificateError (naming the file and the reason) or EIdOpenSSLError.
  static std::shared_ptr<TIdSSLContext> Create(
      const TIdSSLOptions& AOptions, const TIdSSLGetPasswordEvent& AOnGetPassword = nullptr);
  TIdSSLContext(const TIdSSLContext&) = delete;
  TIdSSLContext& operator=(const TIdSSLContext&) = delete;
  ~TIdSSLContext();

  SSL_CTX* Context() const { return FContext; }
  TIdSSLMode Mode() const { return FMode; }
  // Server: the certificate it presents.
  const TIdX509& Certificate() const { return FCertificate; }

 private:
  struct TTicketKey {
    unsigned char Name[16];
    unsigned char CipherKey[32];
    unsigned char MacKey[32];
    std::uint64_t Made = 0;
    bool Valid = false;
  };

  TIdSSLContext() = default;
  static int TicketKeyCallback(SSL* ASSL, unsigned char* AKeyName, unsigned char* AIV,
                               EVP_CIPHER_CTX* ACipher, EVP_MAC_CTX* AMac, int AEncrypt);
  // The key to seal new tickets with, made anew when the current one is too old.
  TTicketKey CurrentTicketKey();
  // The key named AName and whether it is the current one; false when none is known.
  bool FindTicketKey(const unsigned char* AName, TTicketKey& VKey, bool& VCurrent);
  void RotateTicketKeys() REQUIRES(FTicketLock);

  SSL_CTX* FContext = nullptr;  // owned
  TIdSSLMode FMode = sslmClient;
  TIdX509 FCertificate;
  TMutex FTicketLock;
  TTicketKey FCurrentKey GUARDED_BY(FTicketLock);
  TTicketKey FPreviousKey GUARDED_BY(FTicketLock);
};

// One connection's I/O with TLS when PassThrough is false. Server side (IsPeer, made by
// TIdServerIOHandlerSSLOpenSSL): the handshake runs inside the first read or write, so it waits
// like any read (read time-out, header deadline). Client side: the handshake runs when TLS is
// switched on over a connected socket, or at Open. Used by one thread; another thread may only
// shut the socket down (Binding()->CloseSocket()), which ends a handshake, read or write.
class TIdSSLIOHandlerSocketOpenSSL : public TIdSSLIOHandlerSocketBase {
 protected:
  friend class TComponentLifetime;
  explicit TIdSSLIOHandlerSocketOpenSSL(TComponent* AOwner = nullptr);
  ~TIdSSLIOHandlerSocketOpenSSL() override;

 public:
  // Cipher text taken from the socket per receive: one whole record of the largest size.
  static constexpr std::size_t Id_SSLReceiveSize = 16384 + 2048 + 5;

  String ClassName() const override { return u"TIdSSLIOHandlerSocketOpenSSL"; }

  // A client handler makes its context from these when none was given.
  TIdSSLOptions& SSLOptions() { return FSSLOptions; }
  const TIdSSLOptions& SSLOptions() const { return FSSLOptions; }
  const std::shared_ptr<TIdSSLContext>& SSLContext() const { return FSSLContext; }
  // Takes effect for the next TLS session of this handler.
  void SetSSLContext(std::shared_ptr<TIdSSLContext> AValue) { FSSLContext = std::move(AValue); }
  const TIdSSLGetPasswordEvent& OnGetPassword() const { return FOnGetPassword; }
  void SetOnGetPassword(TIdSSLGetPasswordEvent AValue) { FOnGetPassword = std::move(AValue); }

  // False over a connected socket starts TLS (server side: at the first read or write; client
  // side: the handshake now). True once TLS has started raises EIdOpenSSLError.
  void SetPassThrough(bool AValue) override;
  TIdSSLIOHandlerSocketBase* Clone() override;
  // Runs the handshake now; raises EIdOSSLHandshakeError, or EIdReadTimeout when the peer does
  // not answer within the read time-out (ConnectTimeout for a client, when set).
  void StartSSL() override;
  void Open() override;
  // Sends TLS's close notice when the session is sound (not waiting for the peer's), then
  // closes the socket.
  void Close() override;
  // Bytes already decrypted, or received and not yet decrypted, count as readable.
  bool Readable(int AMSec = Id_TimeoutDefault) override;
  // With TLS on, a file goes through the encrypting write, never the kernel's file sending.
  std::int64_t WriteFile(const String& AFile, bool AEnableTransferFile = false) override;

  // The session, after the handshake and until Close.
  bool SSLActive() const;
  String SSLProtocolVersion() const;  // "TLSv1.3"
  String SSLCipherName() const;
  String SelectedALPN() const;  // "http/1.1", or empty when none was agreed
  bool SessionReused() const;
  TIdX509 PeerCertificate() const;
  // OpenSSL's verification outcome of the peer's certificate (0: trusted) and its text.
  long VerifyResult() const;
  String VerifyResultText() const;

 protected:
  std::int32_t ReceiveEncrypted(TIdBytes& VBuffer) override;
  std::int32_t SendEncrypted(const TIdBytes& ABuffer, std::int32_t AOffset,
                             std::int32_t ALength) override;
  bool WaitToReceive(int ATimeout) override;
  int TriageError(std::int32_t AResult) override;
  void ReleaseIdleMemory() override;

 private:
  friend struct TIdSSLSocketBio;

  // The BIO's two directions, called from inside OpenSSL: they never throw (a failure is kept
  // in FBioFailure and raised once OpenSSL has returned).
  int BioRead(BIO* ABio, char* AData, std::size_t ALength, std::size_t* VRead);
  int BioWrite(BIO* ABio, const char* AData, std::size_t ALength, std::size_t* VWritten);
  std::size_t BioPending() const { return FBioInTail - FBioInHead; }
  // Waits for cipher text within the armed wait; false when it passed.
  bool WaitForCipherText();
  // Reads made inside OpenSSL from now on wait at most ATimeout ms in all (<0: no limit).
  void ArmReceiveWait(int ATimeout);
  int RemainingReceiveWait() const;
  // The read time-out (a client's ConnectTimeout when set) bounded by ReadDeadline.
  int HandshakeTimeout() const;
  bool PendingInput() const;
  void CreateSSL();
  void FreeSSL();
  void RaiseBioFailure();
  // The result of a failed SSL_read/SSL_write: 0 (the peer ended), -1 with a timed-out transfer
  // error, or raises.
  std::int32_t TransferFailed(int AResult, bool AHandshaking);
  String FailureReason(int ASSLError);

  TIdSSLOptions FSSLOptions;
  std::shared_ptr<TIdSSLContext> FSSLContext;
  TIdSSLGetPasswordEvent FOnGetPassword;
  SSL* FSSL = nullptr;  // owned; owns the BIO
  // The context FSSL was made from, held while FSSL lives (its ticket callback reaches it).
  std::shared_ptr<TIdSSLContext> FSessionContext;
  std::exception_ptr FBioFailure;
  TIdBytes FBioIn;  // cipher text received and not yet given to OpenSSL: [FBioInHead, FBioInTail)
  std::size_t FBioInHead = 0;
  std::size_t FBioInTail = 0;
  TIdBytes FBioOut;
  std::uint64_t FReceiveUntil = 0;  // tick; meaningful unless FReceiveUnlimited
  bool FReceiveUnlimited = true;
  bool FSocketReady = false;      // the last wait saw the socket readable, nothing received since
  bool FReceiveTimedOut = false;  // the armed wait passed inside OpenSSL
  bool FPeerEnded = false;        // the socket reached end of stream
  bool FSSLFailed = false;        // the session hit a fatal error: no close notice
  bool FIdle = false;             // buffers released; the next wait is on the socket
  int FTransferError = 0;         // for TriageError after a -1
};

// Makes a TIdSSLIOHandlerSocketOpenSSL for every accepted connection, all sharing the context
// made by Init (at every activation) from SSLOptions, so a certificate problem stops the
// activation with a clear error. The connections start with PassThrough true; the HTTP server
// switches TLS on for the ports it is told are encrypted.
class TIdServerIOHandlerSSLOpenSSL : public TIdServerIOHandlerSSLBase {
 protected:
  friend class TComponentLifetime;
  explicit TIdServerIOHandlerSSLOpenSSL(TComponent* AOwner = nullptr);
  ~TIdServerIOHandlerSSLOpenSSL() override;

 public:
  String ClassName() const override { return u"TIdServerIOHandlerSSLOpenSSL"; }

  // Mode is always server. Changes take effect at the next Init.
  TIdSSLOptions& SSLOptions() { return FSSLOptions; }
  const TIdSSLGetPasswordEvent& OnGetPassword() const { return FOnGetPassword; }
  void SetOnGetPassword(TIdSSLGetPasswordEvent AValue) { FOnGetPassword = std::move(AValue); }
  // The context of the last Init; null before the first.
  std::shared_ptr<TIdSSLContext> SSLContext() const;

  // Makes the context; raises EIdOSSLCertificateError naming the file and the reason.
  void Init() override;
  TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread,
                       TIdYarn* AYarn) override;
  using TIdServerIOHandlerSSLBase::MakeClientIOHandler;
  // A new unopened server-side handler with the current context, owned by the caller.
  TIdSSLIOHandlerSocketBase* MakeClientIOHandler() override;
  TIdSSLIOHandlerSocketBase* MakeFTPSvrPort() override { return MakeClientIOHandler(); }
  TIdSSLIOHandlerSocketBase* MakeFTPSvrPasv() override { return MakeClientIOHandler(); }

 private:
  TIdSSLOptions FSSLOptions;
  TIdSSLGetPasswordEvent FOnGetPassword;
  mutable TMutex FLock;
  std::shared_ptr<TIdSSLContext> FSSLContext GUARDED_BY(FLock);
};

}  // namespace lanvex
