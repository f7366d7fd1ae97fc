/*
 * Builds, loads, inspects and saves TLS certificates through OpenSSL, reporting each failure as
 * EIdOSSLCertificateError with the queued OpenSSL reasons drained by OpenSSLErrorText.
 * MakeSelfSigned makes a P-256 key, then fills and signs an X509 that the result owns from its
 * creation, so a throw at any step frees it. LoadFromFiles reads whole PEM files into memory BIOs,
 * takes the first certificate and the rest as chain, then the key, asking the caller's event for a
 * passphrase through AskPassword. Saving renders PEM into a memory BIO and replaces the target
 * file through a synced temporary file.
 */
#include "io/IdX509.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <system_error>

#include "platform/ScopeGuard.h"

namespace lanvex {

namespace {

constexpr char16_t Id_KindCertificate[] = u"certificate";
constexpr char16_t Id_KindPrivateKey[] = u"private key";
// Longest common name the certificate format allows.
constexpr std::size_t Id_MaxCommonNameLength = 64;
constexpr long Id_SecondsPerDay = 24L * 60 * 60;
// How far back a new certificate's validity starts, for peers whose clock is a little behind.
constexpr long Id_NotBeforeSlack = 60L * 60;
constexpr int Id_SerialBytes = 16;

struct TBioFree {
  void operator()(BIO* A) const { BIO_free(A); }
};
using TBioPtr = std::unique_ptr<BIO, TBioFree>;

// Text of the C library message for AErrno, e.g. EISDIR gives "Is a directory" on common
// platforms.
String OsReason(int AErrno) {
  return Utf8ToString(std::generic_category().message(AErrno));
}

[[noreturn]] void RaiseCertificateError(const String& AMessage) {
  throw EIdOSSLCertificateError(AMessage);
}

// The whole file, or EIdOSSLCertificateError naming it as AKind.
std::string ReadPEMFile(const String& AFile, const char16_t* AKind) {
  // Every failure goes through here, so each message names the kind, the file and the reason.
  auto LFail = [&](const String& AReason) {
    RaiseCertificateError(Format(RSOSSLCouldNotReadFile, {String(AKind), AFile, AReason}));
  };
  // O_CLOEXEC keeps the descriptor out of child processes started while it is open.
  const TFileDescriptor LFile(::open(StringToUtf8(AFile).c_str(), O_RDONLY | O_CLOEXEC));
  if (!LFile.Valid()) LFail(OsReason(errno));
  struct stat LInfo {};
  if (::fstat(LFile.Get(), &LInfo) != 0) LFail(OsReason(errno));
  if (S_ISDIR(LInfo.st_mode)) LFail(OsReason(EISDIR));
  // A first check from the size on disk; the loop checks again because the size can grow or read
  // as 0 for a non-regular file.
  if (LInfo.st_size > TIdX509::Id_MaxPEMFileSize) LFail(u"larger than 1 MiB");
  std::string LText;
  char LBuffer[4096];
  for (;;) {
    const ssize_t LRead = ::read(LFile.Get(), LBuffer, sizeof(LBuffer));
    // A read interrupted by a signal is retried rather than reported.
    if (LRead < 0 && errno == EINTR) continue;
    if (LRead < 0) LFail(OsReason(errno));
    if (LRead == 0) break;
    LText.append(LBuffer, static_cast<std::size_t>(LRead));
    if (LText.size() > static_cast<std::size_t>(TIdX509::Id_MaxPEMFileSize)) {
      LFail(u"larger than 1 MiB");
    }
  }
  return LText;
}

// Wraps AText without copying it, so AText must outlive the returned BIO.
TBioPtr MemoryBio(const std::string& AText) {
  TBioPtr LBio(BIO_new_mem_buf(AText.data(), static_cast<int>(AText.size())));
  if (!LBio) RaiseCertificateError(OpenSSLErrorText());
  return LBio;
}

std::string TakeBioText(BIO* ABio) {
  // Sized from what the BIO holds; a short read trims the string, and a failed read leaves it
  // empty.
  std::string LText(BIO_ctrl_pending(ABio), '\0');
  if (!LText.empty()) {
    const int LRead = BIO_read(ABio, LText.data(), static_cast<int>(LText.size()));
    LText.resize(LRead > 0 ? static_cast<std::size_t>(LRead) : 0);
  }
  return LText;
}

// Certificates are never encrypted: a request for a passphrase gets none (and OpenSSL's own
// fallback, which would ask the terminal, is never reached).
int NoPassword(char*, int, int, void*) {
  // Returning 0 means no passphrase, so an encrypted block fails instead of prompting.
  return 0;
}

// Shared between LoadFromFiles and AskPassword: Asked and Given tell a missing passphrase from a
// wrong one, and Failure carries an exception out of the callback.
struct TPasswordState {
  const TIdSSLGetPasswordEvent* Event = nullptr;
  bool Asked = false;
  bool Given = false;
  std::exception_ptr Failure;
};

// Called from inside OpenSSL: nothing may be thrown through it.
int AskPassword(char* ABuffer, int ASize, int, void* AState) {
  // AState is the TPasswordState that LoadFromFiles passed to PEM_read_bio_PrivateKey.
  auto* LState = static_cast<TPasswordState*>(AState);
  LState->Asked = true;
  // Marked as asked before giving up, so a missing event still reads as "needs a passphrase".
  if (LState->Event == nullptr || !*LState->Event || ASize <= 0) return 0;
  try {
    String LPassword;
    (*LState->Event)(LPassword);
    std::string LBytes = StringToUtf8(LPassword);
    // The UTF-8 copy of the passphrase is wiped on every exit, including the throw paths.
    TScopeGuard LWiped([&LBytes] { OPENSSL_cleanse(LBytes.data(), LBytes.size()); });
    // An empty answer counts as no passphrase: Given stays false.
    if (LBytes.empty()) return 0;
    // A passphrase longer than OpenSSL's buffer is cut to ASize bytes; no terminator is written
    // because the length is returned.
    const std::size_t LLength = std::min(LBytes.size(), static_cast<std::size_t>(ASize));
    std::copy_n(LBytes.data(), LLength, ABuffer);
    LState->Given = true;
    return static_cast<int>(LLength);
  } catch (...) {
    // Kept and rethrown by LoadFromFiles once OpenSSL has returned.
    LState->Failure = std::current_exception();
    return 0;
  }
}

// The shared pointer takes over the caller's reference and drops it with X509_free.
std::shared_ptr<X509> OwnCertificate(X509* ACertificate) {
  return std::shared_ptr<X509>(ACertificate, X509_free);
}

std::shared_ptr<EVP_PKEY> OwnKey(EVP_PKEY* AKey) {
  return std::shared_ptr<EVP_PKEY>(AKey, EVP_PKEY_free);
}

// 0 stands for a missing or unparsable time.
TDateTime AsnTimeToDateTime(const ASN1_TIME* ATime) {
  std::tm LParts{};
  if (ATime == nullptr || ASN1_TIME_to_tm(ATime, &LParts) != 1) return 0;
  // timegm reads the parts as UTC, matching the UTC times stored in certificates.
  return UnixToDateTime(static_cast<std::int64_t>(::timegm(&LParts)));
}

// RFC 2253 form lists the most specific part first, e.g. "CN=host,O=Org"; any failure gives an
// empty string.
String NameText(const X509_NAME* AName) {
  if (AName == nullptr) return String();
  TBioPtr LBio(BIO_new(BIO_s_mem()));
  if (!LBio) return String();
  X509_NAME_print_ex(LBio.get(), AName, 0, XN_FLAG_RFC2253);
  return Utf8ToString(TakeBioText(LBio.get()));
}

void AddExtension(X509* ACertificate, X509V3_CTX* AContext, int ANid, const char* AValue) {
  // The extension is built from OpenSSL's text syntax, e.g. "critical,CA:FALSE".
  X509_EXTENSION* LExtension = X509V3_EXT_conf_nid(nullptr, AContext, ANid, AValue);
  if (LExtension == nullptr) {
    RaiseCertificateError(Format(RSOSSLCouldNotMakeCertificate, {OpenSSLErrorText()}));
  }
  const int LAdded = X509_add_ext(ACertificate, LExtension, -1);
  // X509_add_ext stores its own copy, so this one is freed whether or not adding worked.
  X509_EXTENSION_free(LExtension);
  if (LAdded != 1) {
    RaiseCertificateError(Format(RSOSSLCouldNotMakeCertificate, {OpenSSLErrorText()}));
  }
}

// Builds one subjectAltName extension with every DNS name then every address, in argument order.
void AddSubjectAltNames(X509* ACertificate, const std::vector<String>& ADNSNames,
                        const std::vector<String>& AAddresses) {
  GENERAL_NAMES* LNames = sk_GENERAL_NAME_new_null();
  if (LNames == nullptr) RaiseCertificateError(OpenSSLErrorText());
  // The list and the names pushed into it are freed on every exit; the certificate keeps an
  // encoded copy.
  TScopeGuard LFreed([LNames] { GENERAL_NAMES_free(LNames); });
  // GENERAL_NAME_set0_value hands AValue to the name, so after that only the name is freed; before
  // it, AValue is freed directly.
  auto LPush = [&](int AType, ASN1_STRING* AValue) {
    GENERAL_NAME* LName = GENERAL_NAME_new();
    if (LName == nullptr) {
      ASN1_STRING_free(AValue);
      RaiseCertificateError(OpenSSLErrorText());
    }
    GENERAL_NAME_set0_value(LName, AType, AValue);
    if (sk_GENERAL_NAME_push(LNames, LName) <= 0) {
      GENERAL_NAME_free(LName);
      RaiseCertificateError(OpenSSLErrorText());
    }
  };
  for (const String& LHost : ADNSNames) {
    const std::string LBytes = StringToUtf8(LHost);
    // Only printable ASCII without spaces (bytes 33 to 126) is accepted, so "my host" and an empty
    // name are refused.
    const bool LAscii =
        !LBytes.empty() && std::all_of(LBytes.begin(), LBytes.end(), [](char AChar) {
          return static_cast<unsigned char>(AChar) > 32 && static_cast<unsigned char>(AChar) < 127;
        });
    if (!LAscii) {
      RaiseCertificateError(
          Format(RSOSSLCouldNotMakeCertificate, {u"\"" + LHost + u"\" is not a host name"}));
    }
    ASN1_IA5STRING* LValue = ASN1_IA5STRING_new();
    if (LValue == nullptr ||
        ASN1_STRING_set(LValue, LBytes.data(), static_cast<int>(LBytes.size())) != 1) {
      ASN1_STRING_free(LValue);
      RaiseCertificateError(OpenSSLErrorText());
    }
    LPush(GEN_DNS, LValue);
  }
  for (const String& LAddress : AAddresses) {
    ASN1_OCTET_STRING* LValue = a2i_IPADDRESS(StringToUtf8(LAddress).c_str());
    if (LValue == nullptr) {
      // The queued parse reason is dropped because the message below gives its own.
      ERR_clear_error();
      RaiseCertificateError(
          Format(RSOSSLCouldNotMakeCertificate, {u"\"" + LAddress + u"\" is not an IP address"}));
    }
    LPush(GEN_IPADD, LValue);
  }
  if (X509_add1_ext_i2d(ACertificate, NID_subject_alt_name, LNames, 0, X509V3_ADD_DEFAULT) != 1) {
    RaiseCertificateError(Format(RSOSSLCouldNotMakeCertificate, {OpenSSLErrorText()}));
  }
}

// Raises with the queued reasons when any step of context creation, group selection or generation
// fails.
std::shared_ptr<EVP_PKEY> MakeP256Key() {
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> LContext(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* LKey = nullptr;
  if (!LContext || EVP_PKEY_keygen_init(LContext.get()) != 1 ||
      EVP_PKEY_CTX_set_group_name(LContext.get(), "P-256") != 1 ||
      EVP_PKEY_generate(LContext.get(), &LKey) != 1) {
    RaiseCertificateError(Format(RSOSSLCouldNotMakeCertificate, {OpenSSLErrorText()}));
  }
  return OwnKey(LKey);
}

// Writes AText to AFile through a temporary file beside it, renamed over it at the end.
void WriteFileWhole(const String& AFile, const std::string& AText, mode_t AMode,
                    const char16_t* AKind) {
  auto LFail = [&](const String& AReason) {
    RaiseCertificateError(Format(RSOSSLCouldNotWriteFile, {String(AKind), AFile, AReason}));
  };
  const std::string LTarget = StringToUtf8(AFile);
  // mkstemp replaces the six X's; the file sits in the target's directory, so rename stays within
  // one file system.
  std::string LTemporary = LTarget + ".XXXXXX";
  TFileDescriptor LFile(::mkstemp(LTemporary.data()));
  if (!LFile.Valid()) LFail(OsReason(errno));
  // Removes the temporary file on any failure; dismissed only after the rename.
  TScopeGuard LRemoved([&LTemporary] { ::unlink(LTemporary.c_str()); });
  // mkstemp creates the file as 0600; fchmod sets AMode exactly, not reduced by the umask, before
  // any byte is written.
  if (::fchmod(LFile.Get(), AMode) != 0) LFail(OsReason(errno));
  std::size_t LDone = 0;
  while (LDone < AText.size()) {
    const ssize_t LWritten = ::write(LFile.Get(), AText.data() + LDone, AText.size() - LDone);
    if (LWritten < 0 && errno == EINTR) continue;
    // A write of 0 bytes is reported as EIO rather than looping forever.
    if (LWritten <= 0) LFail(OsReason(LWritten < 0 ? errno : EIO));
    LDone += static_cast<std::size_t>(LWritten);
  }
  // The data reaches the disk before the name points at it, so a crash leaves the old file or the
  // whole new one.
  if (::fsync(LFile.Get()) != 0) LFail(OsReason(errno));
  // Release hands the descriptor over so it is not closed twice, and a close error is still
  // reported.
  const int LClosed = ::close(LFile.Release());
  if (LClosed != 0) LFail(OsReason(errno));
  if (::rename(LTemporary.c_str(), LTarget.c_str()) != 0) LFail(OsReason(errno));
  LRemoved.Dismiss();
}

}  // namespace

// Each reason appears once: a part already contained in the text is skipped, so three queued
// copies of one reason read as one.
String OpenSSLErrorText() {
  std::string LText;
  unsigned long LError;
  while ((LError = ERR_get_error()) != 0) {
    const char* LReason = ERR_reason_error_string(LError);
    std::string LPart;
    if (LReason != nullptr) {
      LPart = LReason;
    } else {
      char LBuffer[256];
      ERR_error_string_n(LError, LBuffer, sizeof(LBuffer));
      LPart = LBuffer;
    }
    if (LText.find(LPart) != std::string::npos) continue;
    if (!LText.empty()) LText += "; ";
    LText += LPart;
  }
  // An empty queue, e.g. when the failing call queued nothing, still gives a readable reason.
  if (LText.empty()) LText = "unknown reason";
  return Utf8ToString(LText);
}

TIdX509 TIdX509::MakeSelfSigned(const std::vector<String>& ADNSNames,
                                const std::vector<String>& AAddresses, int AValidDays) {
  // At least one name is needed for the subject alternative names and the common name.
  if (ADNSNames.empty() && AAddresses.empty()) {
    RaiseCertificateError(Format(RSOSSLCouldNotMakeCertificate, {u"no host name or address"}));
  }
  if (AValidDays < 1) {
    RaiseCertificateError(Format(RSOSSLCouldNotMakeCertificate, {u"validity below one day"}));
  }
  // Stale reasons from earlier calls on this thread would otherwise show up in this call's
  // messages.
  ERR_clear_error();
  TIdX509 LResult;
  LResult.FPrivateKey = MakeP256Key();
  X509* LRaw = X509_new();
  if (LRaw == nullptr) RaiseCertificateError(OpenSSLErrorText());
  // Owned from here, so any LCheck throw below frees the certificate and the key together with
  // LResult.
  LResult.FCertificate = OwnCertificate(LRaw);
  X509* LCert = LRaw;
  auto LCheck = [](int AResult) {
    if (AResult != 1) {
      RaiseCertificateError(Format(RSOSSLCouldNotMakeCertificate, {OpenSSLErrorText()}));
    }
  };
  LCheck(X509_set_version(LCert, X509_VERSION_3));

  unsigned char LSerial[Id_SerialBytes];
  LCheck(RAND_bytes(LSerial, sizeof(LSerial)));
  // Clearing the top bit keeps the DER integer positive; setting the low bit makes the first byte
  // non-zero, so all 16 bytes count, e.g. a first byte 0x00 becomes 0x01.
  LSerial[0] &= 0x7F;  // a positive number
  LSerial[0] |= 0x01;  // of full length
  BIGNUM* LNumber = BN_bin2bn(LSerial, sizeof(LSerial), nullptr);
  if (LNumber == nullptr) LCheck(0);
  const bool LSerialSet = BN_to_ASN1_INTEGER(LNumber, X509_get_serialNumber(LCert)) != nullptr;
  // Freed before LCheck can throw, so the number never leaks.
  BN_free(LNumber);
  LCheck(LSerialSet ? 1 : 0);

  // Validity starts Id_NotBeforeSlack (3600 s) before now.
  LCheck(X509_gmtime_adj(X509_getm_notBefore(LCert), -Id_NotBeforeSlack) != nullptr ? 1 : 0);
  // The product is a long; the default 3 days gives 259200 seconds after now.
  LCheck(X509_gmtime_adj(X509_getm_notAfter(LCert), AValidDays * Id_SecondsPerDay) != nullptr ? 1
                                                                                              : 0);
  LCheck(X509_set_pubkey(LCert, LResult.FPrivateKey.get()));

  // The first DNS name, or else the first address, becomes the common name, cut to 64 bytes.
  std::string LCommonName =
      StringToUtf8(!ADNSNames.empty() ? ADNSNames.front() : AAddresses.front());
  if (LCommonName.size() > Id_MaxCommonNameLength) LCommonName.resize(Id_MaxCommonNameLength);
  X509_NAME* LName = X509_get_subject_name(LCert);
  LCheck(X509_NAME_add_entry_by_txt(LName, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(LCommonName.c_str()), -1,
                                    -1, 0));
  // Issuer equals subject, as the certificate signs itself.
  LCheck(X509_set_issuer_name(LCert, LName));

  // What strict verifiers ask of a certificate that is its own trust anchor: a leaf for
  // server authentication only, with key identifiers.
  X509V3_CTX LContext;
  // The certificate is named as its own issuer and subject, so the authority key identifier comes
  // from this same certificate.
  X509V3_set_ctx(&LContext, LCert, LCert, nullptr, nullptr, 0);
  AddExtension(LCert, &LContext, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(LCert, &LContext, NID_key_usage, "critical,digitalSignature");
  AddExtension(LCert, &LContext, NID_ext_key_usage, "serverAuth");
  AddExtension(LCert, &LContext, NID_subject_key_identifier, "hash");
  AddExtension(LCert, &LContext, NID_authority_key_identifier, "keyid:always");
  AddSubjectAltNames(LCert, ADNSNames, AAddresses);

  // X509_sign returns the signature length, so only 0 or below means failure.
  if (X509_sign(LCert, LResult.FPrivateKey.get(), EVP_sha256()) <= 0) LCheck(0);
  return LResult;
}

TIdX509 TIdX509::LoadFromFiles(const String& ACertFile, const String& AKeyFile,
                               const TIdSSLGetPasswordEvent& AOnGetPassword) {
  ERR_clear_error();
  const std::string LCertText = ReadPEMFile(ACertFile, Id_KindCertificate);
  // An empty AKeyFile reuses the certificate text, for a file that holds both the certificate and
  // its key.
  const String LKeyFile = AKeyFile.empty() ? ACertFile : AKeyFile;
  const std::string LKeyText =
      AKeyFile.empty() ? LCertText : ReadPEMFile(LKeyFile, Id_KindPrivateKey);

  TIdX509 LResult;
  {
    TBioPtr LBio = MemoryBio(LCertText);
    // NoPassword keeps OpenSSL from prompting the terminal for a certificate block.
    X509* LCert = PEM_read_bio_X509(LBio.get(), nullptr, NoPassword, nullptr);
    if (LCert == nullptr) {
      RaiseCertificateError(Format(RSOSSLNoCertificate, {ACertFile, OpenSSLErrorText()}));
    }
    LResult.FCertificate = OwnCertificate(LCert);
    // Reads until no further certificate parses; each one becomes part of the chain in file order.
    while (X509* LNext = PEM_read_bio_X509(LBio.get(), nullptr, NoPassword, nullptr)) {
      LResult.FChain.push_back(OwnCertificate(LNext));
    }
    // The end of the file reads as "no start line"; anything else stopped the chain early.
    const unsigned long LLast = ERR_peek_last_error();
    if (LLast != 0 && ERR_GET_REASON(LLast) != PEM_R_NO_START_LINE) {
      RaiseCertificateError(Format(RSOSSLNoCertificate, {ACertFile, OpenSSLErrorText()}));
    }
    // The expected "no start line" is dropped so it does not join later messages.
    ERR_clear_error();
  }
  {
    TBioPtr LBio = MemoryBio(LKeyText);
    TPasswordState LState;
    LState.Event = &AOnGetPassword;
    // The key may follow certificates in the same text; PEM reading skips blocks of other types.
    EVP_PKEY* LKey = PEM_read_bio_PrivateKey(LBio.get(), nullptr, AskPassword, &LState);
    // An exception raised by the password event passes through unchanged.
    if (LState.Failure) std::rethrow_exception(LState.Failure);
    if (LKey == nullptr) {
      const String LReason = OpenSSLErrorText();
      // Asked with no usable answer means the key is encrypted and no passphrase was given; asked
      // with one means it was wrong.
      if (LState.Asked && !LState.Given) {
        RaiseCertificateError(Format(RSOSSLKeyNeedsPassphrase, {LKeyFile}));
      }
      if (LState.Asked) RaiseCertificateError(Format(RSOSSLWrongPassphrase, {LKeyFile}));
      RaiseCertificateError(Format(RSOSSLNoPrivateKey, {LKeyFile, LReason}));
    }
    LResult.FPrivateKey = OwnKey(LKey);
  }
  // Catches a key file that belongs to a different certificate.
  if (X509_check_private_key(LResult.FCertificate.get(), LResult.FPrivateKey.get()) != 1) {
    ERR_clear_error();
    RaiseCertificateError(Format(RSOSSLKeyMismatch, {LKeyFile, ACertFile}));
  }
  return LResult;
}

TIdX509 TIdX509::FromCertificate(X509* ACertificate) {
  TIdX509 LResult;
  // X509_up_ref adds the reference that the shared pointer later drops, so the caller keeps its
  // own; null or a failed up_ref leaves the result empty.
  if (ACertificate != nullptr && X509_up_ref(ACertificate) == 1) {
    LResult.FCertificate = OwnCertificate(ACertificate);
  }
  return LResult;
}

// Empty text when there is no certificate or the digest fails.
String TIdX509::FingerprintSHA256() const {
  if (!FCertificate) return String();
  unsigned char LDigest[EVP_MAX_MD_SIZE];
  unsigned int LLength = 0;
  if (X509_digest(FCertificate.get(), EVP_sha256(), LDigest, &LLength) != 1) {
    ERR_clear_error();
    return String();
  }
  static constexpr char LHex[] = "0123456789ABCDEF";
  String LText;
  // Each byte becomes two upper-case hex digits joined by colons, e.g. 0xAB, 0x01 gives "AB:01";
  // SHA-256's 32 bytes give 95 characters.
  for (unsigned int i = 0; i < LLength; ++i) {
    if (i > 0) LText += u':';
    LText += static_cast<Char>(LHex[LDigest[i] >> 4]);
    LText += static_cast<Char>(LHex[LDigest[i] & 0x0F]);
  }
  return LText;
}

String TIdX509::Subject() const {
  return FCertificate ? NameText(X509_get_subject_name(FCertificate.get())) : String();
}

String TIdX509::Issuer() const {
  return FCertificate ? NameText(X509_get_issuer_name(FCertificate.get())) : String();
}

TDateTime TIdX509::NotBefore() const {
  return FCertificate ? AsnTimeToDateTime(X509_get0_notBefore(FCertificate.get())) : 0;
}

TDateTime TIdX509::NotAfter() const {
  return FCertificate ? AsnTimeToDateTime(X509_get0_notAfter(FCertificate.get())) : 0;
}

std::vector<String> TIdX509::SubjectAltNames() const {
  std::vector<String> LResult;
  if (!FCertificate) return LResult;
  // Decodes a fresh copy of the extension, freed by the guard; none present gives an empty list.
  auto* LNames = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(FCertificate.get(), NID_subject_alt_name, nullptr, nullptr));
  if (LNames == nullptr) return LResult;
  TScopeGuard LFreed([LNames] { GENERAL_NAMES_free(LNames); });
  for (int i = 0; i < sk_GENERAL_NAME_num(LNames); ++i) {
    const GENERAL_NAME* LName = sk_GENERAL_NAME_value(LNames, i);
    int LType = 0;
    // Only DNS and IP entries are reported; other types such as e-mail addresses are skipped.
    const auto* LValue = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(LName, &LType));
    if (LValue == nullptr) continue;
    const unsigned char* LData = ASN1_STRING_get0_data(LValue);
    const int LLength = ASN1_STRING_length(LValue);
    if (LType == GEN_DNS) {
      LResult.push_back(u"DNS:" +
                        Utf8ToString(std::string_view(reinterpret_cast<const char*>(LData),
                                                      static_cast<std::size_t>(LLength))));
    } else if (LType == GEN_IPADD && (LLength == 4 || LLength == 16)) {
      // Only 4- or 16-byte addresses are shown, as IPv4 or IPv6 text.
      char LText[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(LLength == 4 ? AF_INET : AF_INET6, LData, LText, sizeof(LText));
      LResult.push_back(u"IP:" + Utf8ToString(LText));
    }
  }
  return LResult;
}

std::string TIdX509::CertificatePEM() const {
  if (!FCertificate) return std::string();
  TBioPtr LBio(BIO_new(BIO_s_mem()));
  if (!LBio || PEM_write_bio_X509(LBio.get(), FCertificate.get()) != 1) {
    RaiseCertificateError(Format(RSOSSLCouldNotMakeCertificate, {OpenSSLErrorText()}));
  }
  // The chain follows the certificate in stored order, so LoadFromFiles on this text yields the
  // same certificate and chain.
  for (const std::shared_ptr<X509>& LNext : FChain) {
    if (PEM_write_bio_X509(LBio.get(), LNext.get()) != 1) {
      RaiseCertificateError(Format(RSOSSLCouldNotMakeCertificate, {OpenSSLErrorText()}));
    }
  }
  return TakeBioText(LBio.get());
}

// An empty TIdX509 writes an empty file.
void TIdX509::SaveToFile(const String& AFile) const {
  WriteFileWhole(AFile, CertificatePEM(), 0644, Id_KindCertificate);
}

// No cipher is passed to PEM_write_bio_PrivateKey, so the key is written unencrypted.
void TIdX509::SaveKeyToFile(const String& AFile) const {
  if (!FPrivateKey) {
    RaiseCertificateError(
        Format(RSOSSLCouldNotWriteFile, {String(Id_KindPrivateKey), AFile, u"no private key"}));
  }
  TBioPtr LBio(BIO_new(BIO_s_mem()));
  if (!LBio || PEM_write_bio_PrivateKey(LBio.get(), FPrivateKey.get(), nullptr, nullptr, 0, nullptr,
                                        nullptr) != 1) {
    RaiseCertificateError(
        Format(RSOSSLCouldNotWriteFile, {String(Id_KindPrivateKey), AFile, OpenSSLErrorText()}));
  }
  std::string LText = TakeBioText(LBio.get());
  // The PEM copy of the key is wiped once written, or when writing fails.
  TScopeGuard LWiped([&LText] { OPENSSL_cleanse(LText.data(), LText.size()); });
  WriteFileWhole(AFile, LText, 0600, Id_KindPrivateKey);
}

}  // namespace lanvex
