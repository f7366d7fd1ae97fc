/*
 * Turns three-digit numeric replies into lines and back. A multi-line reply repeats its code on
 * every line, with a dash after it on all but the last line, whose space ends the reply. Parsing
 * takes the code from the first line and each line's text from its fifth character.
 */
#include "tcp/IdReplyRFC.h"

namespace lanvex {

bool TIdReplyRFC::IsEndMarker(const String& ALine) const {
  return ALine.size() < 4 || ALine[3] == u' ';
}

bool TIdReplyRFC::IsValidCode(const String& ACode) const {
  if (Trim(ACode).empty()) return true;
  if (ACode.size() != 3) return false;
  for (Char c : ACode) {
    if (c < u'0' || c > u'9') return false;
  }
  return ACode[0] != u'0';
}

TStrings& TIdReplyRFC::GetFormattedReply() {
  TStrings& LResult = ClearedFormattedReply();
  const int LCount = Text().Count();
  if (NumericCode() < 1) {
    LResult.AddStrings(Text());
  } else if (LCount == 0) {
    LResult.Add(Code());
  } else {
    for (int i = 0; i < LCount; ++i) {
      // Code 250 with text lines "a" and "b" gives "250-a" and "250 b".
      LResult.Add(Code() + (i + 1 < LCount ? u"-" : u" ") + Text().Get(i));
    }
  }
  return LResult;
}

void TIdReplyRFC::DoSetFormattedReply(const TStrings& AValue) {
  Clear();
  if (AValue.Count() == 0) return;
  SetCode(Trim(Copy(AValue.Get(0), 1, 3)));
  // Copy counts from 1, so position 5 skips the code and its separator.
  for (int i = 0; i < AValue.Count(); ++i) Text().Add(Copy(AValue.Get(i), 5, INT32_MAX));
}

void TIdReplyRFC::RaiseReplyError() {
  String LMessage;
  for (int i = 0; i < Text().Count(); ++i) {
    if (i > 0) LMessage += u"\r\n";
    LMessage += Text().Get(i);
  }
  throw EIdReplyRFCError(NumericCode(), LMessage);
}

}  // namespace lanvex
