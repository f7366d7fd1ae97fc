// Certificates for TLS: an X.509 certificate with its chain and, for a server, its private key;
// made in memory (self-signed) or read from PEM files, with its SHA-256 fingerprint and PEM form.
// A TIdX509 is immutable once made: copies share the same objects, any thread may read them.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/IdExceptionCore.h"
#include "platform/DateTime.h"
#include "platform/String.h"

namespace lanvex {

// The root of every TLS failure; the message carries the library's reason.
LANVEX_EXCEPTION(EIdOpenSSLError, EIdException, u"");
// A certificate or key that cannot be read, made or written; the message names the file.
LANVEX_EXCEPTION(EIdOSSLCertificateError, EIdOpenSSLError, u"");

inline constexpr char16_t RSOSSLCouldNotReadFile[] = u"Could not read the %s file \"%s\": %s";
inline constexpr char16_t RSOSSLCouldNotWriteFile[] = u"Could not write the %s file \"%s\": %s";
inline constexpr char16_t RSOSSLNoCertificate[] = u"No certificate in \"%s\": %s";
inline constexpr char16_t RSOSSLNoPrivateKey[] = u"No private key in \"%s\": %s";
inline constexpr char16_t RSOSSLKeyNeedsPassphrase[] =
    u"The private key in \"%s\" is encrypted and no passphrase was given.";
inline constexpr char16_t RSOSSLWrongPassphrase[] =
    u"Could not decrypt the private key in \"%s\": wrong passphrase.";
inline constexpr char16_t RSOSSLKeyMismatch[] =
    u"The private key in \"%s\" does not match the certificate in \"%s\".";
inline constexpr char16_t RSOSSLCouldNotMakeCertificate[] = u"Could not make a certificate: %s";

// Asked once when a key file is encrypted; leaving VPassword empty means none is known.
using TIdSSLGetPasswordEvent = std::function<void(String& VPassword)>;

// The reasons OpenSSL queued on this thread, joined and taken off the queue; "unknown reason"
// when there is none.
String OpenSSLErrorText();

class TIdX509 {
 public:
  // How long a self-signed certificate made at start is valid: a few days, so a forgotten copy
  // that a client was told to trust soon stops being accepted.
  static constexpr int Id_SelfSignedValidDays = 3;
  // Largest certificate or key file read; real ones are a few KiB.
  static constexpr std::int64_t Id_MaxPEMFileSize = 1024 * 1024;

  TIdX509() = default;

  // A new ECDSA P-256 key and a certificate for it signed with itself (SHA-256): subject
  // alternative names ADNSNames (DNS) and AAddresses (IP, IPv4 or IPv6 text), the first of them
  // as common name; valid from an hour ago (clocks differ) for AValidDays. Raises
  // EIdOSSLCertificateError for an address that is not one, or when the library fails.
  static TIdX509 MakeSelfSigned(const std::vector<String>& ADNSNames,
                                const std::vector<String>& AAddresses,
                                int AValidDays = Id_SelfSignedValidDays);
  // The first PEM certificate of ACertFile (those after it are its chain) and the PEM private key
  // of AKeyFile (empty: the same file), which must belong to the certificate. An encrypted key
  // asks AOnGetPassword (never the terminal). Raises EIdOSSLCertificateError naming the file and
  // the reason: unreadable, no certificate or key, wrong or missing passphrase, not matching.
  static TIdX509 LoadFromFiles(const String& ACertFile, const String& AKeyFile = String(),
                               const TIdSSLGetPasswordEvent& AOnGetPassword = nullptr);
  // A certificate without key (a peer's); takes its own reference. Null gives an empty one.
  static TIdX509 FromCertificate(X509* ACertificate);

  bool Empty() const { return FCertificate == nullptr; }
  bool HasPrivateKey() const { return FPrivateKey != nullptr; }
  // Borrowed; valid while any copy of this TIdX509 lives.
  X509* Certificate() const { return FCertificate.get(); }
  EVP_PKEY* PrivateKey() const { return FPrivateKey.get(); }
  const std::vector<std::shared_ptr<X509>>& Chain() const { return FChain; }

  // SHA-256 of the DER form as upper-case hex pairs joined by ":", the form browsers show.
  String FingerprintSHA256() const;
  // One line, most specific part first ("CN=host,O=...").
  String Subject() const;
  String Issuer() const;
  // Validity bounds in UTC.
  TDateTime NotBefore() const;
  TDateTime NotAfter() const;
  // "DNS:name" and "IP:address" entries, in certificate order.
  std::vector<String> SubjectAltNames() const;
  // The certificate and its chain as PEM text.
  std::string CertificatePEM() const;
  // Writes CertificatePEM to AFile (mode 0644), replacing it whole: a reader never sees half a
  // file. Raises EIdOSSLCertificateError naming the file and the reason.
  void SaveToFile(const String& AFile) const;
  // Writes the private key, unencrypted PKCS#8 PEM, readable by the owner only (mode 0600).
  void SaveKeyToFile(const String& AFile) const;

 private:
  std::shared_ptr<X509> FCertificate;
  std::shared_ptr<EVP_PKEY> FPrivateKey;
  std::vector<std::shared_ptr<X509>> FChain;
};

}  // namespace lanvex
