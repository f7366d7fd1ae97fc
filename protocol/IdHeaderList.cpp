/*
 * Keeps message header lines in a string list and reads and writes them by name. Lookups compare
 * the name before the trimmed separator with SameText, scanning from the top, so the first header
 * of a name wins. ReadValue and SkipHeader step an index over one header and its continuation
 * lines, and Extract and ConvertToStdValues loop on that. Writes go through SetValue or AddValue,
 * which pass the full line through WrapHeaderText and FoldAndInsert when FoldLines is on, after
 * DeleteFoldedLines has removed any old continuation lines.
 */
#include "protocol/IdHeaderList.h"

#include <algorithm>

namespace lanvex {

namespace {

// Folding may break after a tab, space or comma, and the break string starts the rest on a
// continuation line with a space.
constexpr StringView Id_FoldBreakChars = u"\t ,";
const String Id_FoldBreak = u"\r\n ";

bool IsContinuation(StringView ALine) {
  return !ALine.empty() && (ALine.front() == u' ' || ALine.front() == u'\t');
}

bool IsIn(Char AChar, StringView ASet) {
  return ASet.find(AChar) != StringView::npos;
}

}  // namespace

String WrapHeaderText(const String& ALine, const String& ABreakStr, StringView ABreakChars,
                      std::int64_t AMaxCol) {
  // 1-based positions throughout, as the column arithmetic reads most plainly that way.
  const auto LLen = static_cast<std::int64_t>(ALine.size());
  const auto LBreakLen = static_cast<std::int64_t>(ABreakStr.size());
  auto LAt = [&ALine](std::int64_t APos) { return ALine[static_cast<std::size_t>(APos - 1)]; };
  auto LSegment = [&ALine](std::int64_t AFrom, std::int64_t ATo) {
    return ALine.substr(static_cast<std::size_t>(AFrom - 1),
                        static_cast<std::size_t>(ATo - AFrom + 1));
  };
  String LResult;
  // LCol counts columns on the output line being built. LLinePos is where its source segment
  // starts, and LBreakPos is the last place it may end (0 until a break character is seen).
  std::int64_t LPos = 1;
  std::int64_t LCol = 1;
  std::int64_t LLinePos = 1;
  std::int64_t LBreakPos = 0;
  bool LInQuote = false;
  bool LExistingBreak = false;
  while (LPos <= LLen) {
    const Char LC = LAt(LPos);
    // Only the first character of ABreakStr is tested here, and then the full string is compared
    // case-insensitively at this position.
    if (!ABreakStr.empty() && LC == ABreakStr.front()) {
      if (!LInQuote) {
        LExistingBreak = SameText(StringView(ALine).substr(static_cast<std::size_t>(LPos - 1),
                                                           static_cast<std::size_t>(LBreakLen)),
                                  ABreakStr);
        if (LExistingBreak) {
          // Lands on the last character of the existing break, so the segment ends with it. For
          // "a\r\n b" the break ends at position 4, "a\r\n " is emitted as is, no second break is
          // added and "b" follows, leaving the text unchanged.
          LPos += LBreakLen - 1;
          LBreakPos = LPos;
        }
      }
    } else if (IsIn(LC, ABreakChars)) {
      if (!LInQuote) LBreakPos = LPos;
    } else if (LC == u'"') {
      LInQuote = !LInQuote;
    }
    ++LPos;
    ++LCol;
    // A break is taken on an existing break string, or once the column passes AMaxCol and a break
    // character has been seen after the segment's start. With no such character yet, the line runs
    // past AMaxCol.
    if (!LInQuote && (LExistingBreak || (LCol > AMaxCol && LBreakPos > LLinePos))) {
      // The characters already passed after the break point carry over as the new line's column.
      LCol = LPos - LBreakPos;
      LResult += LSegment(LLinePos, LBreakPos);
      if (LC != u'"') {
        while (LPos <= LLen &&
               (IsIn(LAt(LPos), ABreakChars) || LAt(LPos) == u'\r' || LAt(LPos) == u'\n')) {
          ++LPos;
        }
        // A break string is added only for a break this function chose, and only when text
        // follows.
        if (!LExistingBreak && LPos < LLen) LResult += ABreakStr;
      }
      ++LBreakPos;
      LLinePos = LBreakPos;
      LExistingBreak = false;
    }
  }
  if (LLinePos <= LLen) LResult += LSegment(LLinePos, LLen);
  return LResult;
}

// HTTP lists get the largest int32 as the fold length, so WrapHeaderText never passes it. Other
// lists fold at 78 columns.
TIdHeaderList::TIdHeaderList(TIdHeaderQuotingType AQuoteType)
    : FFoldLinesLength(AQuoteType == QuoteHTTP ? Id_HTTPFoldLength : Id_DefaultFoldLength),
      FQuoteType(AQuoteType) {}

// Trailing spaces and control characters are dropped, so the default ": " also finds "Name:value"
// lines written without a space.
StringView TIdHeaderList::TrimmedSeparatorView() const {
  StringView LSep = FNameValueSeparator;
  while (!LSep.empty() && LSep.back() <= u' ') LSep.remove_suffix(1);
  return LSep;
}

StringView TIdHeaderList::NameAt(int AIndex, StringView ASep) const {
  // Every header a request or response looks up scans the list: names are looked at in place.
  const StringView LLine = StringRef(AIndex);
  const std::size_t p = ASep.empty() ? StringView::npos : LLine.find(ASep);
  return p == StringView::npos ? StringView() : LLine.substr(0, p);
}

String TIdHeaderList::GetName(int AIndex) const {
  return String(NameAt(AIndex, TrimmedSeparatorView()));
}

int TIdHeaderList::IndexOfName(const String& AName) const {
  const StringView LSep = TrimmedSeparatorView();
  for (int i = 0; i < Count(); ++i) {
    if (SameText(NameAt(i, LSep), AName)) return i;
  }
  return -1;
}

// An index outside the list yields an empty value and leaves VIndex unchanged.
String TIdHeaderList::ReadValue(int& VIndex) const {
  if (VIndex < 0 || VIndex >= Count()) return String();
  const StringView LLine = StringRef(VIndex++);
  const StringView LSep = TrimmedSeparatorView();
  const std::size_t LAt = LSep.empty() ? StringView::npos : LLine.find(LSep);
  // Without a separator the copy starts at 1-based position len(Sep): the whole line for ":".
  const std::size_t LFrom =
      LAt != StringView::npos ? LAt + LSep.size() : (LSep.empty() ? 0 : LSep.size() - 1);
  const StringView LRest = LLine.substr(std::min(LFrom, LLine.size()));
  // A value on one line (the usual case) is trimmed once, without an intermediate copy.
  if (!FUnfoldLines || VIndex >= Count() || !IsContinuation(StringRef(VIndex))) return Trim(LRest);
  // Continuation lines are trimmed and joined with one space each. For example, "Subject: a"
  // followed by " b" reads as "a b".
  String LValue = TrimLeft(LRest);
  while (VIndex < Count() && IsContinuation(StringRef(VIndex))) {
    LValue = Trim(LValue) + u" " + Trim(StringRef(VIndex));
    ++VIndex;
  }
  return Trim(LValue);
}

void TIdHeaderList::SkipHeader(int& VIndex) const {
  ++VIndex;
  if (FUnfoldLines) {
    while (VIndex < Count() && IsContinuation(StringRef(VIndex))) ++VIndex;
  }
}

// With an empty separator no line has a name, so every entry stays -1. The scan stops once each
// name has a line, and a name given twice gets the same index in both entries.
void TIdHeaderList::IndexOfNames(std::span<const StringView> ANames,
                                 std::span<int> VIndexes) const {
  std::fill(VIndexes.begin(), VIndexes.end(), -1);
  const StringView LSep = TrimmedSeparatorView();
  if (LSep.empty()) return;
  std::size_t LLeft = ANames.size();
  for (int i = 0; i < Count() && LLeft > 0; ++i) {
    const StringView LLine = StringRef(i);
    const std::size_t LAt = LLine.find(LSep);
    if (LAt == StringView::npos) continue;
    const StringView LName = LLine.substr(0, LAt);
    for (std::size_t k = 0; k < ANames.size(); ++k) {
      if (VIndexes[k] < 0 && SameText(LName, ANames[k])) {
        VIndexes[k] = i;
        --LLeft;
      }
    }
  }
}

String TIdHeaderList::ValueAt(int AIndex) const {
  int LIndex = AIndex;
  return ReadValue(LIndex);
}

String TIdHeaderList::GetValue(const String& AName) const {
  int i = IndexOfName(AName);
  return i < 0 ? String() : ReadValue(i);
}

// Removes the continuation lines below AIndex so that a rewritten value does not keep the old
// value's tail.
void TIdHeaderList::DeleteFoldedLines(int AIndex) {
  while (AIndex + 1 < Count() && IsContinuation(StringRef(AIndex + 1))) Delete(AIndex + 1);
}

// The wrapped text is cut at each CRLF, and each piece is right-trimmed.
void TIdHeaderList::FoldAndInsert(const String& AText, int AIndex) {
  const String LWrapped = WrapHeaderText(AText, Id_FoldBreak, Id_FoldBreakChars, FFoldLinesLength);
  std::vector<String> LPieces;
  std::size_t LStart = 0;
  for (;;) {
    const std::size_t p = LWrapped.find(u"\r\n", LStart);
    String LPiece = TrimRight(
        StringView(LWrapped).substr(LStart, p == String::npos ? String::npos : p - LStart));
    // A line break inside a value must never start a header of its own.
    if (!LPieces.empty() && !IsContinuation(LPiece)) LPiece.insert(0, 1, u' ');
    LPieces.push_back(std::move(LPiece));
    if (p == String::npos) break;
    LStart = p + 2;
  }
  // The last piece replaces line AIndex and the others are inserted before it in order. Pieces A,
  // B, C go in as Put(i, C), Insert(i, A), Insert(i+1, B), leaving A, B, C.
  Put(AIndex, LPieces.back());
  for (std::size_t k = 0; k + 1 < LPieces.size(); ++k) {
    Insert(AIndex + static_cast<int>(k), LPieces[k]);
  }
}

void TIdHeaderList::SetValue(const String& AName, const String& AValue) {
  int i = IndexOfName(AName);
  if (!AValue.empty()) {
    // A new header first gets an empty line, so that folding has a slot to write into.
    if (i < 0) i = Add(String());
    const String LLine = AName + FNameValueSeparator + AValue;
    if (FFoldLines) {
      DeleteFoldedLines(i);
      FoldAndInsert(LLine, i);
    } else {
      Put(i, LLine);
    }
  } else if (i >= 0) {
    // The continuation lines go first; left behind after the header line is deleted, they would
    // follow the header above.
    if (FFoldLines) DeleteFoldedLines(i);
    Delete(i);
  }
}

void TIdHeaderList::AddValue(StringView AName, StringView AValue) {
  if (AName.empty() || AValue.empty()) return;
  String LLine;
  LLine.reserve(AName.size() + FNameValueSeparator.size() + AValue.size());
  LLine.append(AName).append(FNameValueSeparator).append(AValue);
  if (FFoldLines) {
    FoldAndInsert(LLine, Add(String()));
  } else {
    AppendMoved(std::move(LLine));
  }
}

void TIdHeaderList::Extract(const String& AName, TStrings* ADest) const {
  if (!ADest) return;
  const StringView LSep = TrimmedSeparatorView();
  int i = 0;
  // ReadValue and SkipHeader each advance i, so the loop ends. With UnfoldLines on, they also step
  // over continuation lines.
  while (i < Count()) {
    if (SameText(NameAt(i, LSep), AName)) {
      ADest->Add(ReadValue(i));
    } else {
      SkipHeader(i);
    }
  }
}

TIdHeaderQuotingType TIdHeaderList::EffectiveQuoteType(StringView AName) const {
  // Only the mail lists' rules depend on the header (asked per response, so no names compared).
  if (FQuoteType != QuoteRFC822 && FQuoteType != QuoteMIME) return FQuoteType;
  // An RFC 822 list switches to MIME quoting for Content-Type and Content-Disposition. A MIME list
  // switches to RFC 822 quoting for every other header.
  const bool LMimeHeader =
      SameText(AName, u"Content-Type") || SameText(AName, u"Content-Disposition");
  if (FQuoteType == QuoteRFC822 && LMimeHeader) return QuoteMIME;
  if (FQuoteType == QuoteMIME && !LMimeHeader) return QuoteRFC822;
  return FQuoteType;
}

String TIdHeaderList::GetParam(const String& AName, const String& AParam) const {
  const String LValue = GetValue(AName);
  return LValue.empty() ? String() : HeaderParamValue(LValue, AParam, EffectiveQuoteType(AName));
}

void TIdHeaderList::SetParam(const String& AName, const String& AParam, const String& AValue) {
  String LOld;
  // LOld receives the replaced value and is not used.
  SetValue(AName,
           ReplaceHeaderParam(GetValue(AName), AParam, AValue, LOld, EffectiveQuoteType(AName)));
}

String TIdHeaderList::GetAllParams(const String& AName) const {
  const String LValue = GetValue(AName);
  // Parameters are everything after the first ';', trimmed. The result is empty when the header is
  // absent or has none.
  const std::size_t p = LValue.find(u';');
  return p == String::npos ? String() : Trim(StringView(LValue).substr(p + 1));
}

void TIdHeaderList::SetAllParams(const String& AName, const String& AValue) {
  const String LValue = GetValue(AName);
  if (LValue.empty()) return;
  String LNewValue = HeaderMainItem(LValue);
  // An empty AValue leaves only the main item, removing all parameters.
  if (!AValue.empty()) LNewValue += u"; " + AValue;
  SetValue(AName, LNewValue);
}

void TIdHeaderList::AddStrings(const TStrings& AStrings) {
  if (dynamic_cast<const TIdHeaderList*>(&AStrings)) {
    BeginUpdate();
    // The source's lines are copied raw, continuation lines included, inside one
    // BeginUpdate/EndUpdate pair.
    for (int i = 0; i < AStrings.Count(); ++i) Add(AStrings.Get(i));
    EndUpdate();
  } else {
    AddStdValues(AStrings);
  }
}

void TIdHeaderList::AddStdValues(const TStrings& ASrc) {
  BeginUpdate();
  // Goes through AddValue, so entries with an empty name or value are skipped and long ones are
  // folded.
  for (int i = 0; i < ASrc.Count(); ++i) AddValue(ASrc.Names(i), ASrc.ValueFromIndex(i));
  EndUpdate();
}

void TIdHeaderList::ConvertToStdValues(TStrings& ADest) const {
  int i = 0;
  while (i < Count()) {
    // The name is read on its own line before ReadValue moves i to the next header.
    const String LName = GetName(i);
    ADest.Add(LName + ADest.NameValueSeparator() + ReadValue(i));
  }
}

void TIdHeaderList::AssignTo(TPersistent* ADest) const {
  auto* LDest = dynamic_cast<TStrings*>(ADest);
  // Only a string list that is not a header list gets converted name=value lines. Another header
  // list, or any other target, takes the inherited copy.
  if (LDest && !dynamic_cast<TIdHeaderList*>(ADest)) {
    ConvertToStdValues(*LDest);
  } else {
    TStringList::AssignTo(ADest);
  }
}

}  // namespace lanvex
