/*
 * Checks the RFC-style reply type: how multi-line formatted replies are parsed and rebuilt, how
 * codes are checked and how that affects the text, how end markers are detected, and what error a
 * reply raises. It also checks the reply table, which refuses duplicate or invalid codes and
 * supplies default text to replies bound to it. Assign is checked to copy a reply and to refuse
 * other types.
 */
#include "tcp/IdReply.h"

#include <gtest/gtest.h>

#include <memory>

#include "tcp/IdReplyRFC.h"

namespace lanvex {
namespace {

// The caller owns the list. At each call site the temporary lives to the end of the full
// expression that dereferences it.
std::unique_ptr<TStringList> Lines(std::initializer_list<const char16_t*> ALines) {
  auto LResult = std::make_unique<TStringList>();
  for (const char16_t* LLine : ALines) LResult->Add(LLine);
  return LResult;
}

TEST(IdReplyRFCTest, MultiLineReplyRoundTripsThroughFormattedReply) {
  TIdReplyRFC LReply;
  LReply.SetFormattedReply(*Lines({u"250-one", u"250-two", u"250 three"}));
  EXPECT_EQ(LReply.Code(), u"250");
  EXPECT_EQ(LReply.NumericCode(), 250);
  // The code and separator are stripped from each line. Text() joins the lines with CRLF,
  // including one after the last line.
  EXPECT_EQ(LReply.Text().Text(), u"one\r\ntwo\r\nthree\r\n");
  EXPECT_EQ(LReply.FormattedReply().Text(), u"250-one\r\n250-two\r\n250 three\r\n");
  // Only the code and the first text line make up the display name.
  EXPECT_EQ(LReply.DisplayName(), u"250 one");

  LReply.SetReply(220, String());
  EXPECT_EQ(LReply.FormattedReply().Text(), u"220\r\n");
  EXPECT_TRUE(LReply.ReplyExists());
  LReply.Clear();
  EXPECT_FALSE(LReply.ReplyExists());
}

TEST(IdReplyRFCTest, CodeValidity) {
  TIdReplyRFC LReply;
  // These cover a short code, non-digits, a code above three digits and a four-character code with
  // a leading zero; each one throws with the bad code appended to the message.
  for (const char16_t* LBad : {u"99", u"abc", u"1000", u"0250"}) {
    try {
      LReply.SetCode(LBad);
      FAIL() << "accepted an invalid code";
    } catch (const EIdException& E) {
      EXPECT_EQ(E.Message(), String(u"Reply Code is not valid: ") + LBad);
    }
  }
  LReply.SetCode(u"250");
  LReply.Text().Add(u"kept only while the code stays");
  // Setting the same code again keeps the text. Setting the empty code clears the text and makes
  // NumericCode 0.
  LReply.SetCode(u"250");
  EXPECT_EQ(LReply.Text().Count(), 1);
  LReply.SetCode(u"");
  EXPECT_EQ(LReply.Text().Count(), 0);
  EXPECT_EQ(LReply.NumericCode(), 0);
}

TEST(IdReplyRFCTest, EndMarkerAndError) {
  TIdReplyRFC LReply;
  EXPECT_TRUE(LReply.IsEndMarker(u"250 x"));
  EXPECT_TRUE(LReply.IsEndMarker(u"250"));
  EXPECT_FALSE(LReply.IsEndMarker(u"250-x"));
  // The bare LF splits the text into two lines. The raised message joins them with CRLF and has no
  // trailing line end.
  LReply.SetReply(550, u"no such file\nsecond");
  try {
    LReply.RaiseReplyError();
  } catch (const EIdReplyRFCError& E) {
    EXPECT_EQ(E.ErrorCode(), 550);
    EXPECT_EQ(E.Message(), u"no such file\r\nsecond");
  }
}

TEST(IdRepliesTest, CodesAreUniqueAndShareDefaultTexts) {
  TIdReplies LTexts(nullptr, TIdReplies::ReplyClass<TIdReplyRFC>());
  LTexts.Add(421, u"Service not available");
  // The string "421" counts as a duplicate of the numeric 421, and neither this add nor the
  // invalid one below changes the count.
  EXPECT_THROW(LTexts.Add(u"421", u"again"), EIdException);
  EXPECT_EQ(LTexts.Count(), 1);
  EXPECT_THROW(LTexts.Add(u"abc", u"bad"), EIdException);
  EXPECT_EQ(LTexts.Count(), 1);
  EXPECT_EQ(LTexts.Find(u""), nullptr);

  TIdReplyRFC LReply(nullptr, &LTexts);
  LReply.SetCode(u"421");
  // The text comes from the bound table's entry for the current code.
  LReply.UpdateText();
  EXPECT_EQ(LReply.Text().Text(), u"Service not available\r\n");

  TIdReplyRFC LCopy;
  LCopy.Assign(&LReply);
  EXPECT_EQ(LCopy.FormattedReply().Text(), u"421 Service not available\r\n");
  TStringList LNotAReply;
  // A source that is not a reply throws the base Exception.
  EXPECT_THROW(LCopy.Assign(&LNotAReply), Exception);
}

}  // namespace
}  // namespace lanvex
