/*
 * Tests TIdX509, the certificate type, against one self-signed P-256 certificate. SetUpTestSuite
 * makes it once and every test shares it through FCert. The tests check its key, names, validity
 * and fingerprint, how it is written to and read from files, the messages for bad input, and its
 * use in a server TLS context. Several checks run the openssl command-line tool as a child process
 * and compare its output, so that tool must be on the PATH. Failures are caught as message text
 * through CertificateFailure, so each test matches substrings of the message.
 */
#include "io/IdX509.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include "io/IdSSLOpenSSL.h"
#include "tests/io/ChildProcess.h"
#include "tests/io/TempDir.h"

namespace lanvex {
namespace {

using testing::RunChild;
using testing::TTempDir;

std::string Utf8(const String& AText) {
  return StringToUtf8(AText);
}

// The message of the EIdOSSLCertificateError that ACall raises; empty when it raises none.
template <class F>
std::string CertificateFailure(F ACall) {
  // Only EIdOSSLCertificateError is caught here. Any other exception leaves the helper and fails
  // the test, so a wrong exception type is never mistaken for no failure.
  try {
    ACall();
  } catch (const EIdOSSLCertificateError& E) {
    return Utf8(E.Message());
  }
  return std::string();
}

// The mask keeps only the permission bits, so the result compares directly with 0644 or 0600. The
// stat result is ignored: for a missing file LInfo stays zeroed and mode 0 comes back, which fails
// the comparison.
mode_t FileMode(const std::string& AFile) {
  struct stat LInfo {};
  ::stat(AFile.c_str(), &LInfo);
  return LInfo.st_mode & 0777;
}

class X509Test : public ::testing::Test {
 protected:
  // Key generation runs once for the whole suite, and the raw pointer lives until
  // TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    FCert = new TIdX509(
        TIdX509::MakeSelfSigned({u"lanvex-test.example"}, {u"127.0.0.1", u"0:0:0:0:0:0:0:1"}));
  }
  static void TearDownTestSuite() {
    delete FCert;
    FCert = nullptr;
  }
  static TIdX509* FCert;
  // Each test object gets its own temporary directory, so files written by one test are not seen
  // by another.
  TTempDir FDir;
};
TIdX509* X509Test::FCert = nullptr;

TEST_F(X509Test, SelfSignedCertificateHasP256KeyNamesAndAFewDaysOfValidity) {
  const TIdX509& LCert = *FCert;
  ASSERT_TRUE(LCert.HasPrivateKey());
  EXPECT_TRUE(EVP_PKEY_is_a(LCert.PrivateKey(), "EC"));
  char LGroup[64] = {};
  std::size_t LLength = 0;
  // EVP_PKEY_get_group_name returns 1 on success. prime256v1 is OpenSSL's name for the P-256
  // curve.
  ASSERT_EQ(EVP_PKEY_get_group_name(LCert.PrivateKey(), LGroup, sizeof(LGroup), &LLength), 1);
  EXPECT_STREQ(LGroup, "prime256v1");
  EXPECT_EQ(Utf8(LCert.Subject()), "CN=lanvex-test.example");
  EXPECT_EQ(LCert.Subject(), LCert.Issuer());
  const std::vector<String> LNames = LCert.SubjectAltNames();
  // DNS names come first, then IP addresses in the order given. The IPv6 address given in full
  // form comes back compressed: the prefix "IP:" followed by "::1".
  ASSERT_EQ(LNames.size(), 3u);
  EXPECT_EQ(Utf8(LNames[0]), "DNS:lanvex-test.example");
  EXPECT_EQ(Utf8(LNames[1]), "IP:127.0.0.1");
  EXPECT_EQ(Utf8(LNames[2]), "IP:::1");
  const double LDays = LCert.NotAfter() - LCert.NotBefore();
  // Times are doubles counted in days. 1.0 / 24 is one hour, so the span is the nominal validity
  // plus one hour, with a tolerance of 1/1440 day, one minute.
  EXPECT_NEAR(LDays, TIdX509::Id_SelfSignedValidDays + 1.0 / 24, 1.0 / (24 * 60));
  EXPECT_LT(LCert.NotBefore(), NowUTC());
  // The 0.01 day of slack is about 14 minutes.
  EXPECT_GT(LCert.NotAfter(), NowUTC() + TIdX509::Id_SelfSignedValidDays - 0.01);
  // 32 bytes, the SHA-256 digest length, written as uppercase hex pairs: 31 "XX:" groups followed
  // by a final "XX".
  EXPECT_TRUE(std::regex_match(Utf8(LCert.FingerprintSHA256()),
                               std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")));
}

TEST_F(X509Test, WrittenCertificateMatchesOpenSSLsFingerprintAndVerifiesStrictlyAsItsOwnAnchor) {
  const std::string LCertFile = FDir.File("cert.pem");
  const std::string LKeyFile = FDir.File("key.pem");
  FCert->SaveToFile(Utf8ToString(LCertFile));
  FCert->SaveKeyToFile(Utf8ToString(LKeyFile));
  // The certificate file is readable by everyone, while the key file is readable only by its
  // owner.
  EXPECT_EQ(FileMode(LCertFile), 0644u);
  EXPECT_EQ(FileMode(LKeyFile), 0600u);
  EXPECT_EQ(TTempDir::Read(LCertFile), FCert->CertificatePEM());

  const auto LPrint =
      RunChild({"openssl", "x509", "-in", LCertFile, "-noout", "-fingerprint", "-sha256"});
  ASSERT_EQ(LPrint.ExitCode, 0) << LPrint.Output;
  // openssl prints a line such as "sha256 Fingerprint=AB:CD:…". Searching for "=" plus our value
  // ties the match to the start of the value, so the colon and uppercase format must match
  // openssl's exactly.
  EXPECT_NE(LPrint.Output.find("=" + Utf8(FCert->FingerprintSHA256())), std::string::npos)
      << LPrint.Output;
  // A client that is told to trust exactly this certificate accepts it, strict checks included.
  const auto LVerify = RunChild({"openssl", "verify", "-x509_strict", "-purpose", "sslserver",
                                 "-CAfile", LCertFile, LCertFile});
  EXPECT_EQ(LVerify.ExitCode, 0) << LVerify.Output;
  const auto LKey = RunChild({"openssl", "pkey", "-in", LKeyFile, "-noout", "-text"});
  EXPECT_EQ(LKey.ExitCode, 0) << LKey.Output;
  // openssl pkey -text names the curve by its NIST name, P-256.
  EXPECT_NE(LKey.Output.find("P-256"), std::string::npos) << LKey.Output;

  const TIdX509 LLoaded = TIdX509::LoadFromFiles(Utf8ToString(LCertFile), Utf8ToString(LKeyFile));
  EXPECT_TRUE(LLoaded.HasPrivateKey());
  EXPECT_EQ(LLoaded.FingerprintSHA256(), FCert->FingerprintSHA256());
  // Certificate and key in one file.
  const std::string LBoth =
      FDir.Write("both.pem", TTempDir::Read(LCertFile) + TTempDir::Read(LKeyFile));
  // With a single argument, the private key is taken from the same file as the certificate.
  EXPECT_EQ(TIdX509::LoadFromFiles(Utf8ToString(LBoth)).FingerprintSHA256(),
            FCert->FingerprintSHA256());
}

TEST_F(X509Test, SavingReplacesAnExistingFileAndReportsAnUnwritableOne) {
  // The file already there holds 100000 bytes, far more than the PEM. If saving did not truncate
  // it, leftover 'x' bytes would break the equality check below.
  const std::string LFile = FDir.Write("cert.pem", std::string(100000, 'x'));
  FCert->SaveToFile(Utf8ToString(LFile));
  EXPECT_EQ(TTempDir::Read(LFile), FCert->CertificatePEM());
  // The parent directories do not exist, so the message must carry both the path and the ENOENT
  // text.
  const std::string LMissingDir = FDir.File("no/such/dir/cert.pem");
  const std::string LMessage =
      CertificateFailure([&] { FCert->SaveToFile(Utf8ToString(LMissingDir)); });
  EXPECT_NE(LMessage.find("Could not write the certificate file \"" + LMissingDir + "\""),
            std::string::npos)
      << LMessage;
  EXPECT_NE(LMessage.find("No such file or directory"), std::string::npos) << LMessage;
}

// 300 is outside the octet range, "bad name" contains a space, and an empty pair of lists gives
// the certificate no name at all.
TEST_F(X509Test, MakingRefusesWhatIsNotAnAddressOrHostName) {
  EXPECT_NE(CertificateFailure([] {
              TIdX509::MakeSelfSigned({}, {u"300.1.1.1"});
            }).find("\"300.1.1.1\" is not an IP address"),
            std::string::npos);
  EXPECT_NE(CertificateFailure([] {
              TIdX509::MakeSelfSigned({u"bad name"}, {});
            }).find("is not a host name"),
            std::string::npos);
  EXPECT_NE(CertificateFailure([] { TIdX509::MakeSelfSigned({}, {}); }).find("no host name"),
            std::string::npos);
}

// Each bad pair of files is refused with a message that names the file and says why.
TEST_F(X509Test, LoadingFailuresNameTheFileAndTheReason) {
  const std::string LCert = FDir.File("cert.pem");
  const std::string LKey = FDir.File("key.pem");
  FCert->SaveToFile(Utf8ToString(LCert));
  FCert->SaveKeyToFile(Utf8ToString(LKey));
  const std::string LOtherKey = FDir.File("other-key.pem");
  TIdX509::MakeSelfSigned({u"other"}, {}).SaveKeyToFile(Utf8ToString(LOtherKey));
  const std::string LEncrypted = FDir.File("encrypted-key.pem");
  const auto LEncrypt = RunChild({"openssl", "pkey", "-in", LKey, "-aes256", "-passout",
                                  "pass:right horse", "-out", LEncrypted});
  ASSERT_EQ(LEncrypt.ExitCode, 0) << LEncrypt.Output;
  const std::string LGarbage = FDir.Write("garbage.pem", "not a certificate\n");
  const std::string LMissing = FDir.File("missing.pem");
  // An empty name gives the temporary directory's own path, which the "Is a directory" case uses.
  const std::string LDirectory = FDir.File("");

  struct TCase {
    const char* Name;
    std::string CertFile;
    std::string KeyFile;
    const char* Password;  // null: no passphrase event
    std::vector<std::string> Expected;
  };
  // In the "no key in the file" case, the certificate file is passed as the key file. An empty
  // passphrase is reported the same way as no passphrase.
  const TCase LCases[] = {
      {"missing certificate",
       LMissing,
       LKey,
       nullptr,
       {"Could not read the certificate file \"" + LMissing + "\"", "No such file or directory"}},
      {"certificate is a directory",
       LDirectory,
       LKey,
       nullptr,
       {"certificate file \"" + LDirectory + "\"", "Is a directory"}},
      {"missing key",
       LCert,
       LMissing,
       nullptr,
       {"Could not read the private key file \"" + LMissing + "\""}},
      {"not a certificate", LGarbage, LKey, nullptr, {"No certificate in \"" + LGarbage + "\""}},
      {"no key in the file", LCert, LCert, nullptr, {"No private key in \"" + LCert + "\""}},
      {"key of another certificate",
       LCert,
       LOtherKey,
       nullptr,
       {"The private key in \"" + LOtherKey + "\" does not match the certificate in \"" + LCert +
        "\""}},
      {"encrypted key, no passphrase",
       LCert,
       LEncrypted,
       nullptr,
       {"The private key in \"" + LEncrypted + "\" is encrypted and no passphrase was given."}},
      {"encrypted key, empty passphrase",
       LCert,
       LEncrypted,
       "",
       {"is encrypted and no passphrase was given."}},
      {"encrypted key, wrong passphrase",
       LCert,
       LEncrypted,
       "wrong horse",
       {"Could not decrypt the private key in \"" + LEncrypted + "\": wrong passphrase."}},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    // A default-constructed event means no passphrase callback at all, which is different from a
    // callback that returns an empty string.
    TIdSSLGetPasswordEvent LEvent;
    if (LCase.Password != nullptr) {
      // LCase is captured by reference, which holds because the event is used only within this
      // iteration's call.
      LEvent = [&LCase](String& VPassword) { VPassword = Utf8ToString(LCase.Password); };
    }
    const std::string LMessage = CertificateFailure([&] {
      TIdX509::LoadFromFiles(Utf8ToString(LCase.CertFile), Utf8ToString(LCase.KeyFile), LEvent);
    });
    // ASSERT ends the test at the first case that loads without an error.
    ASSERT_FALSE(LMessage.empty());
    for (const std::string& LPart : LCase.Expected) {
      EXPECT_NE(LMessage.find(LPart), std::string::npos) << LMessage;
    }
  }

  int LAsked = 0;
  // With the right passphrase the key decrypts, and the callback is asked exactly once.
  const TIdX509 LDecrypted = TIdX509::LoadFromFiles(Utf8ToString(LCert), Utf8ToString(LEncrypted),
                                                    [&LAsked](String& VPassword) {
                                                      ++LAsked;
                                                      VPassword = u"right horse";
                                                    });
  EXPECT_EQ(LAsked, 1);
  EXPECT_EQ(LDecrypted.FingerprintSHA256(), FCert->FingerprintSHA256());
  // Nothing is left on OpenSSL's error queue of this thread for the next caller to trip over.
  EXPECT_EQ(Utf8(OpenSSLErrorText()), "unknown reason");
}

TEST_F(X509Test, ServerContextNeedsACertificateAndTakesTheMadeOne) {
  TIdSSLOptions LOptions;
  // A server context without a certificate must be refused before any other setup.
  LOptions.SetMode(sslmServer);
  EXPECT_NE(CertificateFailure([&] {
              TIdSSLContext::Create(LOptions);
            }).find("A TLS server needs a certificate and its private key."),
            std::string::npos);
  // The certificate is built from the certificate part alone, with no private key, so Create still
  // fails with the same message.
  LOptions.SetCertificate(TIdX509::FromCertificate(FCert->Certificate()));  // no key
  EXPECT_NE(CertificateFailure([&] { TIdSSLContext::Create(LOptions); }).find("needs a"),
            std::string::npos);
  // The full certificate with its key is accepted, and the context exposes the same certificate
  // back.
  LOptions.SetCertificate(*FCert);
  const auto LContext = TIdSSLContext::Create(LOptions);
  ASSERT_NE(LContext, nullptr);
  EXPECT_EQ(LContext->Certificate().FingerprintSHA256(), FCert->FingerprintSHA256());
}

}  // namespace
}  // namespace lanvex
