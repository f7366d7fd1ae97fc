// Numeric three-digit replies: "250-first line" ... "250 last line".
#pragma once

#include "tcp/IdReply.h"

namespace lanvex {

class EIdReplyRFCError : public EIdReplyError {
 public:
  EIdReplyRFCError(int AErrorCode, const String& AReplyMessage)
      : EIdReplyError(AReplyMessage), FErrorCode(AErrorCode) {}
  int ErrorCode() const { return FErrorCode; }

 private:
  int FErrorCode;
};

class TIdReplyRFC : public TIdReply {
 public:
  using TIdReply::TIdReply;

  String ClassName() const override { return u"TIdReplyRFC"; }

  // A line shorter than four characters or whose fourth is a space ends a reply.
  bool IsEndMarker(const String& ALine) const override;
  bool ReplyExists() const override { return NumericCode() >= 1 || Text().Count() > 0; }
  [[noreturn]] void RaiseReplyError() override;

 protected:
  // 100 to 999, or empty after trimming.
  bool IsValidCode(const String& ACode) const override;
  TStrings& GetFormattedReply() override;
  void DoSetFormattedReply(const TStrings& AValue) override;
};

}  // namespace lanvex
