/*
 * Tests decoding of Basic credentials, building of the Basic header under a server challenge, and
 * the process-wide scheme registry. DecodeBasicCredentials decodes base64 and splits the result at
 * the first colon, overwriting both outputs. SetAuthParams reads the realm and charset from a
 * challenge, and Authentication encodes "user:password" with that charset. The registry test
 * changes the shared registry and puts the original Basic entry back before it ends.
 */
#include "cookies_auth/IdAuthentication.h"

#include <gtest/gtest.h>

#include "cookies_auth/IdCoderMIME.h"

namespace lanvex {
namespace {

// Only the first colon splits, so a later colon stays in the password. Empty input, or input with
// no colon, still overwrites both "old" values.
TEST(IdAuthentication, BasicCredentialsSplitAtTheFirstColon) {
  const struct {
    String Decoded;
    String Username;
    String Password;
  } LCases[] = {
      {u"alice", u"alice", u""},
      {u"alice:secret", u"alice", u"secret"},
      {u"alice:se:cret", u"alice", u"se:cret"},
      {u":", u"", u""},
      {u"", u"", u""},
  };
  for (const auto& c : LCases) {
    SCOPED_TRACE(StringToUtf8(c.Decoded));
    String LUsername = u"old";
    String LPassword = u"old";
    DecodeBasicCredentials(TIdEncoderMIME::EncodeString(c.Decoded), LUsername, LPassword);
    EXPECT_EQ(LUsername, c.Username);
    EXPECT_EQ(LPassword, c.Password);
  }
}

TEST(IdAuthentication, BasicCredentialsTakeEachByteAsOneCharacter) {
  String LUsername;
  String LPassword;
  // "jörg:pä" as UTF-8 bytes: every byte, including those above 127, becomes one character.
  DecodeBasicCredentials(u"asO2cmc6cMOk", LUsername, LPassword);
  EXPECT_EQ(LUsername, u"j\u00C3\u00B6rg");
  EXPECT_EQ(LPassword, u"p\u00C3\u00A4");
}

// Before any challenge the default text conversion is used. After a challenge that names UTF-8,
// the same credentials are encoded as UTF-8.
TEST(IdAuthentication, BasicAuthenticationEncodesWithTheChallengeCharset) {
  TIdBasicAuthentication LAuth;
  LAuth.SetUsername(u"j\u00F6rg");
  LAuth.SetPassword(u"pw");
  EXPECT_EQ(LAuth.Authentication(), u"Basic " + TIdEncoderMIME::EncodeString(u"j\u00F6rg:pw"));

  TIdHeaderList LChallenge(QuoteHTTP);
  LChallenge.Add(u"Digest realm=\"x\"");
  LChallenge.Add(u"Basic realm=\"Files\", charset=\"UTF-8\"");
  LAuth.SetAuthParams(LChallenge);
  // With credentials already set, the Basic challenge allows the request to go out, and its realm
  // is the one taken.
  EXPECT_EQ(LAuth.Next(), wnDoRequest);
  EXPECT_EQ(LAuth.Realm(), u"Files");
  EXPECT_EQ(LAuth.Charset(), u"UTF-8");
  EXPECT_EQ(LAuth.Authentication(),
            u"Basic " + TIdEncoderMIME::EncodeString(u"j\u00F6rg:pw", TextEncodingOfKind(ekUTF8)));
}

// The scheme name matches in any case. Without credentials, Next asks the program for them, and
// the charset defaults to ISO-8859-1.
TEST(IdAuthentication, ChallengeWithoutCharsetUsesLatin1AndAsksForCredentials) {
  TIdBasicAuthentication LAuth;
  TIdHeaderList LChallenge(QuoteHTTP);
  LChallenge.Add(u"basic realm=\"Files\"");
  LAuth.SetAuthParams(LChallenge);
  EXPECT_EQ(LAuth.Steps(), 1);
  EXPECT_EQ(LAuth.Next(), wnAskTheProgram);
  EXPECT_EQ(LAuth.Realm(), u"Files");
  EXPECT_EQ(LAuth.Charset(), u"ISO-8859-1");
}

// A scheme whose header is always "Test" and whose challenge evaluation always fails.
class TTestAuthentication : public TIdAuthentication {
 public:
  String Authentication() override { return u"Test"; }

 protected:
  TIdAuthWhatsNext EvaluateChallenge() override { return wnFail; }
};

TEST(IdAuthentication, RegistryStartsWithBasicAndReplacesByNameIgnoringCase) {
  TIdAuthSchemeRegistry& LRegistry = AuthSchemeRegistry();
  const TIdAuthenticationClass LBasic = LRegistry.Find(u"BASIC");
  ASSERT_NE(LBasic, nullptr);
  EXPECT_EQ(LBasic()->ClassName(), u"TIdBasicAuthentication");
  EXPECT_EQ(LRegistry.Find(u"Negotiate"), nullptr);

  const int LCount = LRegistry.Count();
  // The name matches "BASIC" ignoring case, so the entry is replaced and the count stays the same.
  // Registering the saved creator again restores the shared registry.
  RegisterAuthScheme(u"basic", &CreateAuthentication<TTestAuthentication>);
  EXPECT_EQ(LRegistry.Count(), LCount);
  EXPECT_EQ(LRegistry.Find(u"Basic")()->Authentication(), u"Test");
  RegisterAuthScheme(u"Basic", LBasic);
  EXPECT_EQ(LRegistry.Find(u"Basic"), LBasic);
}

}  // namespace
}  // namespace lanvex
