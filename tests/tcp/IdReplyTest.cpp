#include "tcp/IdReply.h"

#include <gtest/gtest.h>

#include <memory>

#include "tcp/IdReplyRFC.h"

namespace lanvex {
namespace {

std::unique_ptr<TStringList> Lines(std::initializer_list<const char16_t*> ALines) {
  auto result = std::make_unique<TStringList>();
  for (const char16_t* line : ALines) result->Add(line);
  return result;
}

TEST(IdReplyRFCTest, MultiLineReplyRoundTripsThroughFormattedReply) {
  TIdReplyRFC reply;
  reply.SetFormattedReply(*Lines({u"250-one", u"250-two", u"250 three"}));
  EXPECT_EQ(reply.Code(), u"250");
  EXPECT_EQ(reply.NumericCode(), 250);
  EXPECT_EQ(reply.Text().Text(), u"one\r\ntwo\r\nthree\r\n");
  EXPECT_EQ(reply.FormattedReply().Text(), u"250-one\r\n250-two\r\n250 three\r\n");
  EXPECT_EQ(reply.DisplayName(), u"250 one");

  reply.SetReply(220, String());
  EXPECT_EQ(reply.FormattedReply().Text(), u"220\r\n");
  EXPECT_TRUE(reply.ReplyExists());
  reply.Clear();
  EXPECT_FALSE(reply.ReplyExists());
}

TEST(IdReplyRFCTest, CodeValidity) {
  TIdReplyRFC reply;
  for (const char16_t* bad : {u"99", u"abc", u"1000", u"0250"}) {
    try {
      reply.SetCode(bad);
      FAIL() << "accepted an invalid code";
    } catch (const EIdException& E) {
      EXPECT_EQ(E.Message(), String(u"Reply Code is not valid: ") + bad);
    }
  }
  reply.SetCode(u"250");
  reply.Text().Add(u"kept only while the code stays");
  reply.SetCode(u"250");
  EXPECT_EQ(reply.Text().Count(), 1);
  reply.SetCode(u"");
  EXPECT_EQ(reply.Text().Count(), 0);
  EXPECT_EQ(reply.NumericCode(), 0);
}

TEST(IdReplyRFCTest, EndMarkerAndError) {
  TIdReplyRFC reply;
  EXPECT_TRUE(reply.IsEndMarker(u"250 x"));
  EXPECT_TRUE(reply.IsEndMarker(u"250"));
  EXPECT_FALSE(reply.IsEndMarker(u"250-x"));
  reply.SetReply(550, u"no such file\nsecond");
  try {
    reply.RaiseReplyError();
  } catch (const EIdReplyRFCError& E) {
    EXPECT_EQ(E.ErrorCode(), 550);
    EXPECT_EQ(E.Message(), u"no such file\r\nsecond");
  }
}

TEST(IdRepliesTest, CodesAreUniqueAndShareDefaultTexts) {
  TIdReplies texts(nullptr, TIdReplies::ReplyClass<TIdReplyRFC>());
  texts.Add(421, u"Service not available");
  EXPECT_THROW(texts.Add(u"421", u"again"), EIdException);
  EXPECT_EQ(texts.Count(), 1);
  EXPECT_THROW(texts.Add(u"abc", u"bad"), EIdException);
  EXPECT_EQ(texts.Count(), 1);
  EXPECT_EQ(texts.Find(u""), nullptr);

  TIdReplyRFC reply(nullptr, &texts);
  reply.SetCode(u"421");
  reply.UpdateText();
  EXPECT_EQ(reply.Text().Text(), u"Service not available\r\n");

  TIdReplyRFC copy;
  copy.Assign(&reply);
  EXPECT_EQ(copy.FormattedReply().Text(), u"421 Service not available\r\n");
  TStringList notAReply;
  EXPECT_THROW(copy.Assign(&notAReply), Exception);
}

}  // namespace
}  // namespace lanvex
