/*
 * Connects OpenSSL to the socket handler. TIdSSLContext turns options into an SSL_CTX for client
 * or server, and on the server it seals session tickets with two rotating in-memory keys.
 * TIdSSLIOHandlerSocketOpenSSL creates one SSL session per connection, lazily in CreateSSL, over a
 * custom BIO whose reads and writes call back into the same handler's BioRead and BioWrite;
 * OpenSSL's transport is therefore the handler's own binding and wait logic. Each OpenSSL call is
 * bracketed: ArmReceiveWait sets the deadline, ERR_clear_error empties the error queue, and
 * afterwards RaiseBioFailure rethrows any exception the BIO had to hold before TransferFailed maps
 * the result. TIdServerIOHandlerSSLOpenSSL builds one context in Init and shares it with every
 * accepted connection's handler.
 */
#include "io/IdSSLOpenSSL.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/IdAntiFreezeBase.h"
#include "io/IdServerIOHandlerSocket.h"
#include "platform/ScopeGuard.h"

namespace lanvex {

namespace {

// ALPN in wire form: one length byte, then the name.
constexpr unsigned char Id_ALPNHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

[[noreturn]] void RaiseSetUp(const String& AReason) {
  throw EIdOpenSSLError(Format(RSOSSLCouldNotSetUp, {AReason}));
}

// For OpenSSL calls whose success is a tested condition; the reason text comes from OpenSSL's
// error queue.
void CheckSetUp(bool AOk) {
  if (!AOk) RaiseSetUp(OpenSSLErrorText());
}

// Server: http/1.1 when the client offers it; a client that offers only other protocols goes
// on without ALPN rather than being refused (it may still speak HTTP/1.1).
int SelectALPN(SSL*, const unsigned char** VOut, unsigned char* VOutLength,
               const unsigned char* AIn, unsigned int AInLength, void*) {
  unsigned char* LOut = nullptr;
  // Compares the server's single offer with the client's list; the chosen name points into one of
  // those lists, so nothing is copied. NOACK lets the handshake go on with no protocol chosen.
  if (SSL_select_next_proto(&LOut, VOutLength, Id_ALPNHttp11, sizeof(Id_ALPNHttp11), AIn,
                            AInLength) == OPENSSL_NPN_NEGOTIATED) {
    *VOut = LOut;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// The host text as an IP address OpenSSL can check, or empty for a host name.
bool IsAddressText(const std::string& AHost) {
  // Sixteen bytes hold either binary form; only whether parsing succeeds is used.
  unsigned char LAddress[16];
  return ::inet_pton(AF_INET, AHost.c_str(), LAddress) == 1 ||
         ::inet_pton(AF_INET6, AHost.c_str(), LAddress) == 1;
}

}  // namespace

// --- The BIO over the binding ------------------------------------------------------------------

// OpenSSL's view of the socket: a source/sink BIO whose data is the handler. Its reads and
// writes are the handler's BioRead/BioWrite, which use the binding's Receive/Send (so the stack's
// own calls) and the handler's Readable for every wait.
struct TIdSSLSocketBio {
  static BIO_METHOD* Method() {
    // Built once under static-initialisation rules and shared by the BIO of every handler.
    static BIO_METHOD* const LMethod = MakeMethod();  // kept to process end
    return LMethod;
  }

 private:
  static BIO_METHOD* MakeMethod() {
    // A fresh type index marked source/sink makes this BIO the end of its chain, with nothing
    // below it.
    BIO_METHOD* LMethod =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lanvex socket binding");
    if (LMethod == nullptr || BIO_meth_set_read_ex(LMethod, Read) != 1 ||
        BIO_meth_set_write_ex(LMethod, Write) != 1 || BIO_meth_set_ctrl(LMethod, Control) != 1 ||
        BIO_meth_set_create(LMethod, Create) != 1) {
      RaiseSetUp(OpenSSLErrorText());
    }
    return LMethod;
  }
  static TIdSSLIOHandlerSocketOpenSSL* Handler(BIO* ABio) {
    return static_cast<TIdSSLIOHandlerSocketOpenSSL*>(BIO_get_data(ABio));
  }
  static int Create(BIO* ABio) {
    // Has no per-BIO state to allocate; marking it initialised is what lets OpenSSL use it.
    // CreateSSL attaches the handler as its data.
    BIO_set_init(ABio, 1);
    return 1;
  }
  static int Read(BIO* ABio, char* AData, std::size_t ALength, std::size_t* VRead) {
    // Retry flags are cleared first, so only a read that BioRead marks as timed out is reported as
    // retryable. A BIO without a handler reads as end of stream.
    BIO_clear_retry_flags(ABio);
    TIdSSLIOHandlerSocketOpenSSL* LHandler = Handler(ABio);
    return LHandler != nullptr ? LHandler->BioRead(ABio, AData, ALength, VRead) : 0;
  }
  static int Write(BIO* ABio, const char* AData, std::size_t ALength, std::size_t* VWritten) {
    BIO_clear_retry_flags(ABio);
    TIdSSLIOHandlerSocketOpenSSL* LHandler = Handler(ABio);
    return LHandler != nullptr ? LHandler->BioWrite(ABio, AData, ALength, VWritten) : 0;
  }
  static long Control(BIO* ABio, int ACommand, long, void*) {
    TIdSSLIOHandlerSocketOpenSSL* LHandler = Handler(ABio);
    // Only flush, pending and EOF get answers; every other command returns 0. EOF follows
    // FPeerEnded, which BioRead and BioWrite set.
    switch (ACommand) {
      case BIO_CTRL_FLUSH:
        return 1;  // every write went to the socket at once
      case BIO_CTRL_PENDING:
        return LHandler != nullptr ? static_cast<long>(LHandler->BioPending()) : 0;
      case BIO_CTRL_EOF:
        return LHandler != nullptr && LHandler->FPeerEnded ? 1 : 0;
      default:
        return 0;
    }
  }
};

// --- TIdSSLContext -----------------------------------------------------------------------------

std::shared_ptr<TIdSSLContext> TIdSSLContext::Create(const TIdSSLOptions& AOptions,
                                                     const TIdSSLGetPasswordEvent& AOnGetPassword) {
  // The error queue is per thread; clearing it keeps earlier failures out of this set-up's error
  // text.
  ERR_clear_error();
  std::shared_ptr<TIdSSLContext> LResult(new TIdSSLContext());
  LResult->FMode = AOptions.Mode();
  const bool LServer = AOptions.Mode() == sslmServer;
  LResult->FContext = SSL_CTX_new(LServer ? TLS_server_method() : TLS_client_method());
  if (LResult->FContext == nullptr) RaiseSetUp(OpenSSLErrorText());
  SSL_CTX* LContext = LResult->FContext;

  // TLS 1.0 and 1.1 are broken or deprecated (RFC 8996); renegotiation has been a source of
  // attacks and of work a peer can demand without end; compression leaks secrets (CRIME).
  CheckSetUp(SSL_CTX_set_min_proto_version(LContext, AOptions.MinVersion() == sslvTLSv1_3
                                                         ? TLS1_3_VERSION
                                                         : TLS1_2_VERSION) == 1);
  SSL_CTX_set_options(LContext, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // An empty list keeps OpenSSL's defaults; this call governs only suites up to TLS 1.2.
  if (!AOptions.CipherList().empty()) {
    CheckSetUp(SSL_CTX_set_cipher_list(LContext, StringToUtf8(AOptions.CipherList()).c_str()) == 1);
  }

  if (LServer) {
    LResult->FCertificate = AOptions.Certificate();
    // A certificate object in the options wins; the files are read only when none is given, and a
    // server with neither is refused.
    if (LResult->FCertificate.Empty()) {
      if (AOptions.CertFile().empty()) {
        throw EIdOSSLCertificateError(RSOSSLServerNeedsCertificate);
      }
      LResult->FCertificate =
          TIdX509::LoadFromFiles(AOptions.CertFile(), AOptions.KeyFile(), AOnGetPassword);
    }
    const TIdX509& LCert = LResult->FCertificate;
    // The key check applies whichever way the certificate came, since a server cannot sign its
    // handshake without it.
    if (!LCert.HasPrivateKey()) throw EIdOSSLCertificateError(RSOSSLServerNeedsCertificate);
    CheckSetUp(SSL_CTX_use_certificate(LContext, LCert.Certificate()) == 1);
    for (const std::shared_ptr<X509>& LNext : LCert.Chain()) {
      // With a larg of 1 the context takes its own reference to each chain certificate, so the
      // shared_ptr can release its copy independently.
      CheckSetUp(SSL_CTX_ctrl(LContext, SSL_CTRL_CHAIN_CERT, 1, LNext.get()) == 1);
    }
    CheckSetUp(SSL_CTX_use_PrivateKey(LContext, LCert.PrivateKey()) == 1);
    // A mismatch between key and certificate fails here rather than during a client's handshake.
    CheckSetUp(SSL_CTX_check_private_key(LContext) == 1);
    SSL_CTX_set_alpn_select_cb(LContext, SelectALPN, nullptr);
    // No server-side session cache (its size would be a peer's to fill); sessions resume by
    // tickets sealed with keys that exist only in this process and are replaced hourly.
    SSL_CTX_set_session_cache_mode(LContext, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_timeout(LContext, Id_SessionLifetimeSeconds);
    // The context points back to this object so TicketKeyCallback can reach the keys; the
    // destructor frees the SSL_CTX before it wipes them.
    SSL_CTX_set_app_data(LContext, LResult.get());
    CheckSetUp(SSL_CTX_set_tlsext_ticket_key_evp_cb(LContext, TicketKeyCallback) == 1);
  } else {
    // The system trust store comes first, and the optional root file adds to it.
    CheckSetUp(SSL_CTX_set_default_verify_paths(LContext) == 1);
    if (!AOptions.RootCertFile().empty()) {
      // A root file that cannot be loaded gives a certificate error that names the file.
      if (SSL_CTX_load_verify_file(LContext, StringToUtf8(AOptions.RootCertFile()).c_str()) != 1) {
        throw EIdOSSLCertificateError(
            Format(RSOSSLNoCertificate, {AOptions.RootCertFile(), OpenSSLErrorText()}));
      }
    }
    // Under SSL_VERIFY_NONE the handshake accepts any certificate, but OpenSSL still records the
    // check, so VerifyResult reports what it found.
    SSL_CTX_set_verify(
        LContext, AOptions.VerifyMode() == sslvrfPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    // Returns 0 on success, unlike its neighbours.
    CheckSetUp(SSL_CTX_set_alpn_protos(LContext, Id_ALPNHttp11, sizeof(Id_ALPNHttp11)) == 0);
  }
  return LResult;
}

TIdSSLContext::~TIdSSLContext() {
  SSL_CTX_free(FContext);
  TMutexGuard LGuard(FTicketLock);
  // The keys are wiped, not just dropped, so their bytes do not stay in freed memory.
  OPENSSL_cleanse(&FCurrentKey, sizeof(FCurrentKey));
  OPENSSL_cleanse(&FPreviousKey, sizeof(FPreviousKey));
}

// Both callers hold FTicketLock. With lifetime L, a key made at 0 stays current until L, then
// opens tickets as the previous key until the next rotation.
void TIdSSLContext::RotateTicketKeys() {
  const std::uint64_t LNow = TickCount64();
  if (FCurrentKey.Valid && LNow - FCurrentKey.Made < Id_TicketKeyLifetimeMs) return;
  // The outgoing key still opens tickets for one more lifetime; older ones are forgotten.
  FPreviousKey = FCurrentKey;
  // If no rotation ran for a whole lifetime, the outgoing key is already 2L old and is wiped at
  // once.
  if (FPreviousKey.Valid && LNow - FPreviousKey.Made >= 2 * Id_TicketKeyLifetimeMs) {
    OPENSSL_cleanse(&FPreviousKey, sizeof(FPreviousKey));
  }
  TTicketKey LKey{};
  // The name, the cipher key and the MAC key each get their own random bytes; any failure leaves
  // no current key, so no ticket is issued.
  if (RAND_bytes(LKey.Name, sizeof(LKey.Name)) != 1 ||
      RAND_bytes(LKey.CipherKey, sizeof(LKey.CipherKey)) != 1 ||
      RAND_bytes(LKey.MacKey, sizeof(LKey.MacKey)) != 1) {
    // Without randomness no ticket is issued; the old key stays out of use.
    OPENSSL_cleanse(&FCurrentKey, sizeof(FCurrentKey));
    return;
  }
  LKey.Made = LNow;
  LKey.Valid = true;
  FCurrentKey = LKey;
  OPENSSL_cleanse(&LKey, sizeof(LKey));
}

// Returns a copy, which the caller wipes, as TicketKeyCallback does.
TIdSSLContext::TTicketKey TIdSSLContext::CurrentTicketKey() {
  TMutexGuard LGuard(FTicketLock);
  RotateTicketKeys();
  return FCurrentKey;
}

// Rotates first so an expired key cannot match. The name comparison is constant-time. VCurrent
// tells the caller whether a fresh ticket is due.
bool TIdSSLContext::FindTicketKey(const unsigned char* AName, TTicketKey& VKey, bool& VCurrent) {
  TMutexGuard LGuard(FTicketLock);
  RotateTicketKeys();
  for (const TTicketKey* LKey : {&FCurrentKey, &FPreviousKey}) {
    if (LKey->Valid && CRYPTO_memcmp(LKey->Name, AName, sizeof(LKey->Name)) == 0) {
      VKey = *LKey;
      VCurrent = LKey == &FCurrentKey;
      return true;
    }
  }
  return false;
}

int TIdSSLContext::TicketKeyCallback(SSL* ASSL, unsigned char* AKeyName, unsigned char* AIV,
                                     EVP_CIPHER_CTX* ACipher, EVP_MAC_CTX* AMac, int AEncrypt) {
  // The context is reached through the app data set in Create; without it no ticket is handled.
  auto* LSelf = static_cast<TIdSSLContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ASSL)));
  if (LSelf == nullptr) return 0;
  TTicketKey LKey{};
  // Wipes the local key copy on every return path.
  TScopeGuard LWiped([&LKey] { OPENSSL_cleanse(&LKey, sizeof(LKey)); });
  bool LCurrent = true;
  // Issuing a ticket: -1 makes OpenSSL skip it. The IV is random for each ticket and sized for
  // AES-256-CBC.
  if (AEncrypt == 1) {
    LKey = LSelf->CurrentTicketKey();
    if (!LKey.Valid) return -1;
    std::memcpy(AKeyName, LKey.Name, sizeof(LKey.Name));
    if (RAND_bytes(AIV, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1) return -1;
  } else if (!LSelf->FindTicketKey(AKeyName, LKey, LCurrent)) {
    return 0;  // unknown or expired key: a full handshake instead
  }
  // The ticket's HMAC uses SHA-256 keyed with MacKey. The name sits in a non-const buffer because
  // the parameter constructor takes char*.
  char LDigest[] = "SHA256";
  const OSSL_PARAM LParams[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, LKey.MacKey, sizeof(LKey.MacKey)),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, LDigest, 0),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(AMac, LParams) != 1) return -1;
  // The same cipher and key serve both directions. When decrypting, AIV holds the IV that OpenSSL
  // read from the ticket.
  const int LInit =
      AEncrypt == 1 ? EVP_EncryptInit_ex(ACipher, EVP_aes_256_cbc(), nullptr, LKey.CipherKey, AIV)
                    : EVP_DecryptInit_ex(ACipher, EVP_aes_256_cbc(), nullptr, LKey.CipherKey, AIV);
  if (LInit != 1) return -1;
  // 2: the ticket is good but sealed with the outgoing key, so the client gets a new one.
  return LCurrent ? 1 : 2;
}

// --- TIdSSLIOHandlerSocketOpenSSL --------------------------------------------------------------

TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL(TComponent* AOwner)
    : TIdSSLIOHandlerSocketBase(AOwner) {}

TIdSSLIOHandlerSocketOpenSSL::~TIdSSLIOHandlerSocketOpenSSL() {
  FreeSSL();
}

void TIdSSLIOHandlerSocketOpenSSL::CreateSSL() {
  // A live session is kept as it is. A client without a context builds a private client-mode one
  // from its options; a peer must have been given the server's context.
  if (FSSL != nullptr) return;
  if (!FSSLContext) {
    if (fIsPeer) throw EIdOpenSSLError(RSOSSLNoContext);
    TIdSSLOptions LOptions = FSSLOptions;
    LOptions.SetMode(sslmClient);
    FSSLContext = TIdSSLContext::Create(LOptions, FOnGetPassword);
  }
  ERR_clear_error();
  SSL* LSSL = SSL_new(FSSLContext->Context());
  if (LSSL == nullptr) RaiseSetUp(OpenSSLErrorText());
  // Frees the session on any throw until Dismiss; once SSL_set_bio has run, SSL_free also frees
  // the BIO.
  TScopeGuard LFreed([LSSL] { SSL_free(LSSL); });
  BIO* LBio = BIO_new(TIdSSLSocketBio::Method());
  if (LBio == nullptr) RaiseSetUp(OpenSSLErrorText());
  // The data pointer is what routes TIdSSLSocketBio's reads and writes to this handler; one BIO
  // serves both directions because one socket carries both.
  BIO_set_data(LBio, this);
  SSL_set_bio(LSSL, LBio, LBio);  // the session owns the BIO from here
  if (fIsPeer) {
    SSL_set_accept_state(LSSL);
  } else {
    SSL_set_connect_state(LSSL);
    const std::string LHost = StringToUtf8(FHost);
    // The client checks the server certificate against FHost. An IP literal is matched to address
    // entries; a name is also sent as SNI and matched to DNS names. An empty host sets no name
    // check.
    if (!LHost.empty()) {
      if (IsAddressText(LHost)) {
        CheckSetUp(X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(LSSL), LHost.c_str()) == 1);
      } else {
        CheckSetUp(SSL_ctrl(LSSL, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                            const_cast<char*>(LHost.c_str())) == 1);
        CheckSetUp(SSL_set1_host(LSSL, LHost.c_str()) == 1);
      }
    }
  }
  LFreed.Dismiss();
  FSSL = LSSL;
  // The session keeps its own reference, so the SSL_CTX outlives this SSL even if FSSLContext is
  // replaced.
  FSessionContext = FSSLContext;
  // Per-session state starts clean, so buffered ciphertext or end flags from an earlier session
  // cannot carry over.
  FBioFailure = nullptr;
  FBioInHead = FBioInTail = 0;
  FSocketReady = false;
  FReceiveTimedOut = false;
  FPeerEnded = false;
  FSSLFailed = false;
  FTransferError = 0;
}

// Drops the session and its context reference, returns both buffers' memory and resets every flag,
// including FIdle, which CreateSSL leaves alone.
void TIdSSLIOHandlerSocketOpenSSL::FreeSSL() {
  if (FSSL != nullptr) {
    SSL_free(FSSL);
    FSSL = nullptr;
  }
  FSessionContext.reset();
  FBioFailure = nullptr;
  TIdBytes().swap(FBioIn);
  TIdBytes().swap(FBioOut);
  FBioInHead = FBioInTail = 0;
  FSocketReady = false;
  FReceiveTimedOut = false;
  FPeerEnded = false;
  FSSLFailed = false;
  FIdle = false;
  FTransferError = 0;
}

void TIdSSLIOHandlerSocketOpenSSL::SetPassThrough(bool AValue) {
  // Going back to plain is refused once a session exists, since TLS records would then mix with
  // raw bytes. Turning encryption on over an open socket starts at once: a peer only prepares the
  // session, and a client handshakes now.
  if (AValue == fPassThrough) return;
  if (AValue) {
    if (FSSL != nullptr) throw EIdOpenSSLError(RSOSSLPassThroughAfterStart);
    fPassThrough = true;
    return;
  }
  fPassThrough = false;
  if (!BindingAllocated()) return;
  if (fIsPeer) {
    CreateSSL();
  } else {
    StartSSL();
  }
}

TIdSSLIOHandlerSocketBase* TIdSSLIOHandlerSocketOpenSSL::Clone() {
  TComponentPtr<TIdSSLIOHandlerSocketOpenSSL> LClone(
      CreateComponent<TIdSSLIOHandlerSocketOpenSSL>(nullptr));
  LClone->FSSLOptions = FSSLOptions;
  // The clone shares the context object but gets no session or binding; those come when it is
  // opened. Ownership passes to the caller.
  LClone->FSSLContext = FSSLContext;
  LClone->FOnGetPassword = FOnGetPassword;
  LClone->fIsPeer = fIsPeer;
  LClone->fPassThrough = fPassThrough;
  LClone->FURIToCheck = FURIToCheck;
  LClone->SetHost(FHost);
  LClone->SetPort(FPort);
  LClone->SetIPVersion(FIPVersion);
  LClone->SetReadTimeout(FReadTimeOut);
  LClone->SetConnectTimeout(FConnectTimeout);
  return LClone.release();
}

void TIdSSLIOHandlerSocketOpenSSL::Open() {
  // The old session is dropped before the binding is reset, so nothing carries over to the new
  // socket.
  FreeSSL();
  TIdSSLIOHandlerSocketBase::Open();
  // Encryption starts only with pass-through off and a socket allocated; otherwise
  // SetPassThrough(false) can start it later.
  if (!fPassThrough && BindingAllocated()) {
    if (fIsPeer) {
      CreateSSL();
    } else {
      StartSSL();
    }
  }
}

void TIdSSLIOHandlerSocketOpenSSL::Close() {
  // A close notice goes out only after a finished handshake, on a session that has not failed and
  // whose peer has not already ended.
  if (FSSL != nullptr && !FSSLFailed && !FPeerEnded && SSL_is_init_finished(FSSL) &&
      BindingAllocated()) {
    // The close notice tells the peer the stream ended here and was not cut; the peer's own
    // notice is not waited for. A failure to send it changes nothing: the socket closes anyway.
    ArmReceiveWait(0);
    // The zero wait armed just above makes any read during shutdown a poll instead of a block. The
    // queue is cleared on both sides so the shutdown neither inherits errors nor leaves them
    // behind.
    ERR_clear_error();
    SSL_shutdown(FSSL);
    ERR_clear_error();
  }
  FreeSSL();
  TIdSSLIOHandlerSocketBase::Close();
}

bool TIdSSLIOHandlerSocketOpenSSL::PendingInput() const {
  // Decrypted bytes inside OpenSSL and ciphertext already in FBioIn both count, since either can
  // be served without the socket.
  return FSSL != nullptr && (SSL_pending(FSSL) > 0 || BioPending() > 0);
}

bool TIdSSLIOHandlerSocketOpenSSL::Readable(int AMSec) {
  // Without this, a wait could block on the socket while the data needed already sits in a buffer.
  if (!fPassThrough && PendingInput()) return true;
  return TIdSSLIOHandlerSocketBase::Readable(AMSec);
}

std::int64_t TIdSSLIOHandlerSocketOpenSSL::WriteFile(const String& AFile,
                                                     bool AEnableTransferFile) {
  // Whole-file transmit writes raw bytes, so it is allowed only in pass-through mode; otherwise
  // the file goes through SendChunk and the cipher.
  return TIdSSLIOHandlerSocketBase::WriteFile(AFile, AEnableTransferFile && fPassThrough);
}

// Arms one deadline shared by every BIO read of the next OpenSSL call; a negative value means no
// limit. Example: 5000 at tick 1000 gives FReceiveUntil 6000.
void TIdSSLIOHandlerSocketOpenSSL::ArmReceiveWait(int ATimeout) {
  FReceiveUnlimited = ATimeout < 0;
  FReceiveUntil = FReceiveUnlimited ? 0 : TickCount64() + static_cast<std::uint64_t>(ATimeout);
  FSocketReady = false;
  FReceiveTimedOut = false;
}

int TIdSSLIOHandlerSocketOpenSSL::RemainingReceiveWait() const {
  if (FReceiveUnlimited) return Id_TimeoutInfinite;
  const std::uint64_t LNow = TickCount64();
  if (LNow >= FReceiveUntil) return 0;
  // Clamped to int; at or past the deadline the result is 0, which turns the next wait into a
  // poll.
  return static_cast<int>(std::min<std::uint64_t>(FReceiveUntil - LNow, INT32_MAX));
}

// A client uses its connect timeout when one is set, otherwise the read timeout, and a
// non-positive value means no limit. A pending FReadDeadline caps it: 10000 with 3000 ms left
// gives 3000, and a passed deadline gives 0.
int TIdSSLIOHandlerSocketOpenSSL::HandshakeTimeout() const {
  int LTimeout = FReadTimeOut;
  if (!fIsPeer && FConnectTimeout > 0) LTimeout = FConnectTimeout;
  if (LTimeout <= 0) LTimeout = Id_TimeoutInfinite;
  if (FReadDeadline != 0) {
    const std::uint64_t LNow = TickCount64();
    const std::uint64_t LLeft = FReadDeadline > LNow ? FReadDeadline - LNow : 0;
    if (LTimeout < 0 || static_cast<std::uint64_t>(LTimeout) > LLeft) {
      LTimeout = static_cast<int>(std::min<std::uint64_t>(LLeft, INT32_MAX));
    }
  }
  return LTimeout;
}

bool TIdSSLIOHandlerSocketOpenSSL::WaitToReceive(int ATimeout) {
  if (fPassThrough || !BindingAllocated()) {
    return TIdSSLIOHandlerSocketBase::WaitToReceive(ATimeout);
  }
  CreateSSL();
  ArmReceiveWait(ATimeout);
  if (PendingInput()) return true;
  // When the wait is unlimited and the connection is not idle, the select is skipped and SSL_read
  // blocks inside the BIO's receive.
  if (FReceiveUnlimited && !FIdle && !TIdAntiFreezeBase::ShouldUse()) {
    // As on plain TCP, the blocking receive is the wait. Not for an idle connection: inside
    // SSL_read the receive would wait holding OpenSSL's record buffer and the BIO's.
    if (!BindingAllocated()) throw EIdConnClosedGracefully();
    return true;
  }
  // Readiness is remembered so the next BioRead uses it instead of waiting again; a ready socket
  // also ends the idle state.
  FSocketReady = TIdIOHandlerSocket::Readable(ATimeout);
  if (FSocketReady) FIdle = false;
  return FSocketReady;
}

bool TIdSSLIOHandlerSocketOpenSSL::WaitForCipherText() {
  // Readiness already seen by WaitToReceive is used once. Otherwise the BIO waits for what remains
  // of the armed deadline, or goes straight to a blocking receive when there is no limit and no
  // idle hook.
  if (FSocketReady) {
    FSocketReady = false;
    return true;
  }
  const int LWait = RemainingReceiveWait();
  if (LWait == Id_TimeoutInfinite && !TIdAntiFreezeBase::ShouldUse()) {
    if (!BindingAllocated()) throw EIdConnClosedGracefully();
    return true;
  }
  return TIdIOHandlerSocket::Readable(LWait);
}

int TIdSSLIOHandlerSocketOpenSSL::BioRead(BIO* ABio, char* AData, std::size_t ALength,
                                          std::size_t* VRead) {
  // Refills FBioIn only once it is drained, so one receive of up to Id_SSLReceiveSize bytes can
  // serve many small BIO reads. Exceptions must not cross OpenSSL's C frames, so any exception is
  // stored and 0 is returned for RaiseBioFailure to rethrow.
  try {
    if (FBioInHead == FBioInTail) {
      if (!WaitForCipherText()) {
        // The retry flag together with FReceiveTimedOut lets TransferFailed and StartSSL report a
        // timeout instead of a failure.
        FReceiveTimedOut = true;
        BIO_set_retry_read(ABio);
        return 0;
      }
      if (!FBinding) throw EIdNotConnected();
      // The buffer is reallocated only after ReleaseIdleMemory freed it; otherwise it is reused.
      if (FBioIn.size() != Id_SSLReceiveSize) FBioIn.assign(Id_SSLReceiveSize, 0);
      const int LCount = FBinding->Receive(FBioIn);
      FBioInHead = 0;
      FBioInTail = LCount > 0 ? static_cast<std::size_t>(LCount) : 0;
      // A zero or negative receive counts as the peer's end; FPeerEnded feeds Control's EOF answer
      // and TransferFailed's clean end.
      if (LCount <= 0) {
        FPeerEnded = true;
        return 0;
      }
    }
    // Example: 1000 bytes buffered and a request for 5 takes 5 and moves the head to 5; later
    // reads go on from there until head meets tail and both reset to 0.
    const std::size_t LTake = std::min(ALength, FBioInTail - FBioInHead);
    std::memcpy(AData, FBioIn.data() + FBioInHead, LTake);
    FBioInHead += LTake;
    if (FBioInHead == FBioInTail) FBioInHead = FBioInTail = 0;
    *VRead = LTake;
    return 1;
  } catch (...) {
    FBioFailure = std::current_exception();
    return 0;
  }
}

int TIdSSLIOHandlerSocketOpenSSL::BioWrite(BIO*, const char* AData, std::size_t ALength,
                                           std::size_t* VWritten) {
  try {
    if (!FBinding) throw EIdNotConnected();
    // Send takes an int length, so at most INT32_MAX bytes go per call; a short count is reported
    // as written, and OpenSSL writes the rest in later calls.
    const std::size_t LLength = std::min<std::size_t>(ALength, INT32_MAX);
    FBioOut.assign(AData, AData + LLength);
    const int LSent = FBinding->Send(FBioOut, 0, static_cast<int>(LLength));
    if (LSent <= 0) {
      FPeerEnded = true;
      return 0;
    }
    *VWritten = static_cast<std::size_t>(LSent);
    return 1;
  } catch (...) {
    FBioFailure = std::current_exception();
    return 0;
  }
}

void TIdSSLIOHandlerSocketOpenSSL::RaiseBioFailure() {
  // Runs right after each OpenSSL call that may have used the BIO; the error queue is cleared
  // because it only echoes the stored failure.
  if (!FBioFailure) return;
  // The session saw a transport failure in the middle of a record: it cannot go on.
  FSSLFailed = true;
  ERR_clear_error();
  std::exception_ptr LFailure = std::move(FBioFailure);
  FBioFailure = nullptr;
  std::rethrow_exception(LFailure);
}

String TIdSSLIOHandlerSocketOpenSSL::FailureReason(int ASSLError) {
  // SYSCALL with an empty queue means the BIO returned 0 without OpenSSL recording why. Otherwise
  // a client appends the certificate check result when it is not OK, so a rejected certificate
  // names its cause.
  if (ASSLError == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    return FPeerEnded ? String(RSOSSLPeerClosed) : String(u"the transport failed");
  }
  String LReason = OpenSSLErrorText();
  const long LVerify = SSL_get_verify_result(FSSL);
  if (!fIsPeer && LVerify != X509_V_OK) {
    LReason += u" (" + Utf8ToString(X509_verify_cert_error_string(LVerify)) + u")";
  }
  return LReason;
}

std::int32_t TIdSSLIOHandlerSocketOpenSSL::TransferFailed(int AResult, bool AHandshaking) {
  // The close notice gives 0 (end of stream). A timed-out read gives -1, with the code kept for
  // TriageError. It is checked before FPeerEnded, so a timeout is not taken for an end. Anything
  // else raises, as a handshake error while the handshake was still running.
  const int LError = SSL_get_error(FSSL, AResult);
  if (LError == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return 0;  // the peer's close notice: an orderly end
  }
  if (LError == SSL_ERROR_WANT_READ && FReceiveTimedOut) {
    ERR_clear_error();
    FTransferError = Id_TransferTimedOut;
    return -1;
  }
  if (FPeerEnded) {
    // The peer closed without a close notice (common among HTTP clients) or before its hello
    // was whole: an end of stream, not a failure to report.
    ERR_clear_error();
    FSSLFailed = true;
    return 0;
  }
  FSSLFailed = true;
  const String LReason = FailureReason(LError);
  if (AHandshaking) throw EIdOSSLHandshakeError(Format(RSOSSLHandshakeFailed, {LReason}));
  throw EIdOpenSSLError(Format(RSOSSLConnectionFailed, {LReason}));
}

std::int32_t TIdSSLIOHandlerSocketOpenSSL::ReceiveEncrypted(TIdBytes& VBuffer) {
  CreateSSL();
  // A failed session reads as end of stream instead of calling OpenSSL again. LHandshaking is
  // taken first because SSL_read runs a peer's pending handshake.
  if (FSSLFailed) return 0;
  const bool LHandshaking = !SSL_is_init_finished(FSSL);
  FReceiveTimedOut = false;
  ERR_clear_error();
  std::size_t LRead = 0;
  const int LResult = SSL_read_ex(FSSL, VBuffer.data(), VBuffer.size(), &LRead);
  // Readiness counts as spent whether or not the BIO used it, so a later wait does not trust a
  // stale flag.
  FSocketReady = false;
  RaiseBioFailure();
  if (LResult == 1) return static_cast<std::int32_t>(LRead);
  return TransferFailed(LResult, LHandshaking);
}

std::int32_t TIdSSLIOHandlerSocketOpenSSL::SendEncrypted(const TIdBytes& ABuffer,
                                                         std::int32_t AOffset,
                                                         std::int32_t ALength) {
  // Nothing to write returns 0 before any session is created.
  if (ALength <= 0) return 0;
  CreateSSL();
  if (FSSLFailed) return 0;
  const bool LHandshaking = !SSL_is_init_finished(FSSL);
  // Reads inside a write happen only while the handshake runs.
  ArmReceiveWait(HandshakeTimeout());
  ERR_clear_error();
  std::size_t LWritten = 0;
  const int LResult =
      SSL_write_ex(FSSL, ABuffer.data() + AOffset, static_cast<std::size_t>(ALength), &LWritten);
  FSocketReady = false;
  RaiseBioFailure();
  if (LResult == 1) return static_cast<std::int32_t>(LWritten);
  return TransferFailed(LResult, LHandshaking);
}

void TIdSSLIOHandlerSocketOpenSSL::StartSSL() {
  // Runs the whole handshake in one call, bounded by HandshakeTimeout; a finished session returns
  // at once.
  if (!BindingAllocated()) throw EIdNotConnected();
  CreateSSL();
  if (SSL_is_init_finished(FSSL)) return;
  ArmReceiveWait(HandshakeTimeout());
  ERR_clear_error();
  const int LResult = SSL_do_handshake(FSSL);
  FSocketReady = false;
  RaiseBioFailure();
  if (LResult == 1) return;
  const int LError = SSL_get_error(FSSL, LResult);
  // Any failure marks the session failed, so later transfers return 0 instead of retrying.
  FSSLFailed = true;
  if (LError == SSL_ERROR_WANT_READ && FReceiveTimedOut) {
    ERR_clear_error();
    throw EIdReadTimeout();
  }
  // OpenSSL words an end of stream as "unexpected eof while reading"; say it plainly.
  const String LReason = FPeerEnded ? String(RSOSSLPeerClosed) : FailureReason(LError);
  ERR_clear_error();
  throw EIdOSSLHandshakeError(Format(RSOSSLHandshakeFailed, {LReason}));
}

int TIdSSLIOHandlerSocketOpenSSL::TriageError(std::int32_t AResult) {
  // A code stored by TransferFailed is returned once and cleared; otherwise the stack's triage
  // applies.
  if (FTransferError != 0) {
    const int LError = FTransferError;
    FTransferError = 0;
    return LError;
  }
  return TIdSSLIOHandlerSocketBase::TriageError(AResult);
}

void TIdSSLIOHandlerSocketOpenSSL::ReleaseIdleMemory() {
  // FBioIn is kept while it still holds unread ciphertext. FIdle makes the next unlimited
  // WaitToReceive wait on the socket first, so the buffers are not rebuilt before data arrives.
  if (FBioInHead == FBioInTail) {
    TIdBytes().swap(FBioIn);
    FBioInHead = FBioInTail = 0;
  }
  TIdBytes().swap(FBioOut);
  // OpenSSL's own record buffers; kept when they still hold something.
  if (FSSL != nullptr) SSL_free_buffers(FSSL);
  FIdle = true;
}

bool TIdSSLIOHandlerSocketOpenSSL::SSLActive() const {
  // Several getters below give empty text or false unless the handshake has finished on an
  // encrypted session.
  return FSSL != nullptr && !fPassThrough && SSL_is_init_finished(FSSL);
}

String TIdSSLIOHandlerSocketOpenSSL::SSLProtocolVersion() const {
  return SSLActive() ? Utf8ToString(SSL_get_version(FSSL)) : String();
}

String TIdSSLIOHandlerSocketOpenSSL::SSLCipherName() const {
  if (!SSLActive()) return String();
  const char* LName = SSL_CIPHER_get_name(SSL_get_current_cipher(FSSL));
  return LName != nullptr ? Utf8ToString(LName) : String();
}

String TIdSSLIOHandlerSocketOpenSSL::SelectedALPN() const {
  if (!SSLActive()) return String();
  const unsigned char* LData = nullptr;
  unsigned int LLength = 0;
  SSL_get0_alpn_selected(FSSL, &LData, &LLength);
  // The selected name is raw bytes without a terminating NUL, so its length is used.
  if (LData == nullptr || LLength == 0) return String();
  return Utf8ToString(std::string_view(reinterpret_cast<const char*>(LData), LLength));
}

bool TIdSSLIOHandlerSocketOpenSSL::SessionReused() const {
  return SSLActive() && SSL_session_reused(FSSL) == 1;
}

TIdX509 TIdSSLIOHandlerSocketOpenSSL::PeerCertificate() const {
  return FSSL != nullptr ? TIdX509::FromCertificate(SSL_get0_peer_certificate(FSSL)) : TIdX509();
}

long TIdSSLIOHandlerSocketOpenSSL::VerifyResult() const {
  // No session reads as X509_V_OK.
  return FSSL != nullptr ? SSL_get_verify_result(FSSL) : X509_V_OK;
}

String TIdSSLIOHandlerSocketOpenSSL::VerifyResultText() const {
  return Utf8ToString(X509_verify_cert_error_string(VerifyResult()));
}

// --- TIdServerIOHandlerSSLOpenSSL --------------------------------------------------------------

TIdServerIOHandlerSSLOpenSSL::TIdServerIOHandlerSSLOpenSSL(TComponent* AOwner)
    : TIdServerIOHandlerSSLBase(AOwner) {
  // Init sets the server mode again on its own copy, so options changed later cannot turn the
  // context into a client.
  FSSLOptions.SetMode(sslmServer);
}

TIdServerIOHandlerSSLOpenSSL::~TIdServerIOHandlerSSLOpenSSL() = default;

std::shared_ptr<TIdSSLContext> TIdServerIOHandlerSSLOpenSSL::SSLContext() const {
  // Taken so an accepting thread never reads FSSLContext while Init replaces it; each caller gets
  // its own shared reference.
  TMutexGuard LGuard(FLock);
  return FSSLContext;
}

void TIdServerIOHandlerSSLOpenSSL::Init() {
  TIdServerIOHandlerSSLBase::Init();
  TIdSSLOptions LOptions = FSSLOptions;
  LOptions.SetMode(sslmServer);
  // The context is built outside the lock, which guards only the swap, so a slow certificate load
  // does not hold up readers.
  std::shared_ptr<TIdSSLContext> LContext = TIdSSLContext::Create(LOptions, FOnGetPassword);
  TMutexGuard LGuard(FLock);
  FSSLContext = std::move(LContext);
}

TIdSSLIOHandlerSocketBase* TIdServerIOHandlerSSLOpenSSL::MakeClientIOHandler() {
  TComponentPtr<TIdSSLIOHandlerSocketOpenSSL> LHandler(
      CreateComponent<TIdSSLIOHandlerSocketOpenSSL>(nullptr));
  // Each accepted connection gets a peer-mode handler that shares the current context.
  LHandler->SetIsPeer(true);
  LHandler->SetSSLContext(SSLContext());
  return LHandler.release();
}

TIdIOHandler* TIdServerIOHandlerSSLOpenSSL::Accept(TIdSocketHandle* ASocket,
                                                   TIdThread* AListenerThread, TIdYarn*) {
  return AcceptIntoIOHandler(TComponentPtr<TIdIOHandlerSocket>(MakeClientIOHandler()), ASocket,
                             AListenerThread);
}

}  // namespace lanvex
