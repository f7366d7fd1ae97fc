#include "cookies_auth/IdAuthentication.h"

#include <gtest/gtest.h>

#include "cookies_auth/IdCoderMIME.h"

namespace lanvex {
namespace {

TEST(IdAuthentication, BasicCredentialsSplitAtTheFirstColon) {
  const struct {
    String Decoded;
    String Username;
    String Password;
  } cases[] = {
      {u"alice", u"alice", u""},
      {u"alice:secret", u"alice", u"secret"},
      {u"alice:se:cret", u"alice", u"se:cret"},
      {u":", u"", u""},
      {u"", u"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Decoded));
    String username = u"old";
    String password = u"old";
    DecodeBasicCredentials(TIdEncoderMIME::EncodeString(c.Decoded), username, password);
    EXPECT_EQ(username, c.Username);
    EXPECT_EQ(password, c.Password);
  }
}

TEST(IdAuthentication, BasicCredentialsTakeEachByteAsOneCharacter) {
  String username;
  String password;
  // "jörg:pä" as UTF-8 bytes: every byte, including those above 127, becomes one character.
  DecodeBasicCredentials(u"asO2cmc6cMOk", username, password);
  EXPECT_EQ(username, u"j\u00C3\u00B6rg");
  EXPECT_EQ(password, u"p\u00C3\u00A4");
}

TEST(IdAuthentication, BasicAuthenticationEncodesWithTheChallengeCharset) {
  TIdBasicAuthentication auth;
  auth.SetUsername(u"j\u00F6rg");
  auth.SetPassword(u"pw");
  EXPECT_EQ(auth.Authentication(), u"Basic " + TIdEncoderMIME::EncodeString(u"j\u00F6rg:pw"));

  TIdHeaderList challenge(QuoteHTTP);
  challenge.Add(u"Digest realm=\"x\"");
  challenge.Add(u"Basic realm=\"Files\", charset=\"UTF-8\"");
  auth.SetAuthParams(challenge);
  EXPECT_EQ(auth.Next(), wnDoRequest);
  EXPECT_EQ(auth.Realm(), u"Files");
  EXPECT_EQ(auth.Charset(), u"UTF-8");
  EXPECT_EQ(auth.Authentication(),
            u"Basic " + TIdEncoderMIME::EncodeString(u"j\u00F6rg:pw", TextEncodingOfKind(ekUTF8)));
}

TEST(IdAuthentication, ChallengeWithoutCharsetUsesLatin1AndAsksForCredentials) {
  TIdBasicAuthentication auth;
  TIdHeaderList challenge(QuoteHTTP);
  challenge.Add(u"basic realm=\"Files\"");
  auth.SetAuthParams(challenge);
  EXPECT_EQ(auth.Steps(), 1);
  EXPECT_EQ(auth.Next(), wnAskTheProgram);
  EXPECT_EQ(auth.Realm(), u"Files");
  EXPECT_EQ(auth.Charset(), u"ISO-8859-1");
}

class TTestAuthentication : public TIdAuthentication {
 public:
  String Authentication() override { return u"Test"; }

 protected:
  TIdAuthWhatsNext EvaluateChallenge() override { return wnFail; }
};

TEST(IdAuthentication, RegistryStartsWithBasicAndReplacesByNameIgnoringCase) {
  TIdAuthSchemeRegistry& registry = AuthSchemeRegistry();
  const TIdAuthenticationClass basic = registry.Find(u"BASIC");
  ASSERT_NE(basic, nullptr);
  EXPECT_EQ(basic()->ClassName(), u"TIdBasicAuthentication");
  EXPECT_EQ(registry.Find(u"Negotiate"), nullptr);

  const int count = registry.Count();
  RegisterAuthScheme(u"basic", &CreateAuthentication<TTestAuthentication>);
  EXPECT_EQ(registry.Count(), count);
  EXPECT_EQ(registry.Find(u"Basic")()->Authentication(), u"Test");
  RegisterAuthScheme(u"Basic", basic);
  EXPECT_EQ(registry.Find(u"Basic"), basic);
}

}  // namespace
}  // namespace lanvex
