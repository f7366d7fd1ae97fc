#include "protocol/IdHeaderList.h"

#include <algorithm>

namespace lanvex {

namespace {

constexpr StringView kFoldBreakChars = u"\t ,";
const String kFoldBreak = u"\r\n ";

bool IsContinuation(const String& ALine) {
  return !ALine.empty() && (ALine.front() == u' ' || ALine.front() == u'\t');
}

bool IsIn(Char AChar, StringView ASet) {
  return ASet.find(AChar) != StringView::npos;
}

}  // namespace

String WrapHeaderText(const String& ALine, const String& ABreakStr, StringView ABreakChars,
                      std::int64_t AMaxCol) {
  // 1-based positions throughout, as the column arithmetic reads most plainly that way.
  const auto Len = static_cast<std::int64_t>(ALine.size());
  const auto BreakLen = static_cast<std::int64_t>(ABreakStr.size());
  auto At = [&ALine](std::int64_t APos) { return ALine[static_cast<std::size_t>(APos - 1)]; };
  auto Segment = [&ALine](std::int64_t AFrom, std::int64_t ATo) {
    return ALine.substr(static_cast<std::size_t>(AFrom - 1),
                        static_cast<std::size_t>(ATo - AFrom + 1));
  };
  String Result;
  std::int64_t Pos = 1;
  std::int64_t Col = 1;
  std::int64_t LinePos = 1;
  std::int64_t BreakPos = 0;
  bool InQuote = false;
  bool ExistingBreak = false;
  while (Pos <= Len) {
    const Char C = At(Pos);
    if (!ABreakStr.empty() && C == ABreakStr.front()) {
      if (!InQuote) {
        ExistingBreak = SameText(StringView(ALine).substr(static_cast<std::size_t>(Pos - 1),
                                                          static_cast<std::size_t>(BreakLen)),
                                 ABreakStr);
        if (ExistingBreak) {
          Pos += BreakLen - 1;
          BreakPos = Pos;
        }
      }
    } else if (IsIn(C, ABreakChars)) {
      if (!InQuote) BreakPos = Pos;
    } else if (C == u'"') {
      InQuote = !InQuote;
    }
    ++Pos;
    ++Col;
    if (!InQuote && (ExistingBreak || (Col > AMaxCol && BreakPos > LinePos))) {
      Col = Pos - BreakPos;
      Result += Segment(LinePos, BreakPos);
      if (C != u'"') {
        while (Pos <= Len && (IsIn(At(Pos), ABreakChars) || At(Pos) == u'\r' || At(Pos) == u'\n')) {
          ++Pos;
        }
        if (!ExistingBreak && Pos < Len) Result += ABreakStr;
      }
      ++BreakPos;
      LinePos = BreakPos;
      ExistingBreak = false;
    }
  }
  if (LinePos <= Len) Result += Segment(LinePos, Len);
  return Result;
}

TIdHeaderList::TIdHeaderList(TIdHeaderQuotingType AQuoteType)
    : FFoldLinesLength(AQuoteType == QuoteHTTP ? HTTPFoldLength : DefaultFoldLength),
      FQuoteType(AQuoteType) {}

String TIdHeaderList::GetName(int AIndex) const {
  const String Line = Get(AIndex);
  const String Sep = TrimmedSeparator();
  const std::size_t p = Sep.empty() ? String::npos : Line.find(Sep);
  return p == String::npos ? String() : Line.substr(0, p);
}

int TIdHeaderList::IndexOfName(const String& AName) const {
  // Every header a request or response looks up scans the list: compare in place.
  const String Sep = TrimmedSeparator();
  for (int i = 0; i < Count(); ++i) {
    const StringView Line = StringRef(i);
    const std::size_t p = Sep.empty() ? StringView::npos : Line.find(Sep);
    if (SameText(p == StringView::npos ? StringView() : Line.substr(0, p), AName)) return i;
  }
  return -1;
}

String TIdHeaderList::ReadValue(int& VIndex) const {
  if (VIndex < 0 || VIndex >= Count()) return String();
  const StringView LLine = StringRef(VIndex++);
  const String LSep = TrimmedSeparator();
  const std::size_t LAt = LSep.empty() ? StringView::npos : LLine.find(LSep);
  // Without a separator the copy starts at 1-based position len(Sep): the whole line for ":".
  const std::size_t LFrom =
      LAt != StringView::npos ? LAt + LSep.size() : (LSep.empty() ? 0 : LSep.size() - 1);
  const StringView LRest = LLine.substr(std::min(LFrom, LLine.size()));
  // A value on one line (the usual case) is trimmed once, without an intermediate copy.
  if (!FUnfoldLines || VIndex >= Count() || !IsContinuation(StringRef(VIndex))) return Trim(LRest);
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
    while (VIndex < Count() && IsContinuation(Get(VIndex))) ++VIndex;
  }
}

void TIdHeaderList::IndexOfNames(std::span<const StringView> ANames,
                                 std::span<int> VIndexes) const {
  std::fill(VIndexes.begin(), VIndexes.end(), -1);
  const String LSep = TrimmedSeparator();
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

void TIdHeaderList::DeleteFoldedLines(int AIndex) {
  while (AIndex + 1 < Count() && IsContinuation(Get(AIndex + 1))) Delete(AIndex + 1);
}

void TIdHeaderList::FoldAndInsert(const String& AText, int AIndex) {
  const String Wrapped = WrapHeaderText(AText, kFoldBreak, kFoldBreakChars, FFoldLinesLength);
  std::vector<String> Pieces;
  std::size_t Start = 0;
  for (;;) {
    const std::size_t p = Wrapped.find(u"\r\n", Start);
    String Piece =
        TrimRight(StringView(Wrapped).substr(Start, p == String::npos ? String::npos : p - Start));
    // A line break inside a value must never start a header of its own.
    if (!Pieces.empty() && !IsContinuation(Piece)) Piece.insert(0, 1, u' ');
    Pieces.push_back(std::move(Piece));
    if (p == String::npos) break;
    Start = p + 2;
  }
  Put(AIndex, Pieces.back());
  for (std::size_t k = 0; k + 1 < Pieces.size(); ++k) {
    Insert(AIndex + static_cast<int>(k), Pieces[k]);
  }
}

void TIdHeaderList::SetValue(const String& AName, const String& AValue) {
  int i = IndexOfName(AName);
  if (!AValue.empty()) {
    if (i < 0) i = Add(String());
    const String Line = AName + FNameValueSeparator + AValue;
    if (FFoldLines) {
      DeleteFoldedLines(i);
      FoldAndInsert(Line, i);
    } else {
      Put(i, Line);
    }
  } else if (i >= 0) {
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
    Add(LLine);
  }
}

void TIdHeaderList::Extract(const String& AName, TStrings* ADest) const {
  if (!ADest) return;
  int i = 0;
  while (i < Count()) {
    if (SameText(GetName(i), AName)) {
      ADest->Add(ReadValue(i));
    } else {
      SkipHeader(i);
    }
  }
}

TIdHeaderQuotingType TIdHeaderList::EffectiveQuoteType(const String& AName) const {
  const bool MimeHeader =
      SameText(AName, u"Content-Type") || SameText(AName, u"Content-Disposition");
  if (FQuoteType == QuoteRFC822 && MimeHeader) return QuoteMIME;
  if (FQuoteType == QuoteMIME && !MimeHeader) return QuoteRFC822;
  return FQuoteType;
}

String TIdHeaderList::GetParam(const String& AName, const String& AParam) const {
  const String Value = GetValue(AName);
  return Value.empty() ? String() : HeaderParamValue(Value, AParam, EffectiveQuoteType(AName));
}

void TIdHeaderList::SetParam(const String& AName, const String& AParam, const String& AValue) {
  String Old;
  SetValue(AName,
           ReplaceHeaderParam(GetValue(AName), AParam, AValue, Old, EffectiveQuoteType(AName)));
}

String TIdHeaderList::GetAllParams(const String& AName) const {
  const String Value = GetValue(AName);
  const std::size_t p = Value.find(u';');
  return p == String::npos ? String() : Trim(StringView(Value).substr(p + 1));
}

void TIdHeaderList::SetAllParams(const String& AName, const String& AValue) {
  const String Value = GetValue(AName);
  if (Value.empty()) return;
  String NewValue = HeaderMainItem(Value);
  if (!AValue.empty()) NewValue += u"; " + AValue;
  SetValue(AName, NewValue);
}

void TIdHeaderList::AddStrings(const TStrings& AStrings) {
  if (dynamic_cast<const TIdHeaderList*>(&AStrings)) {
    BeginUpdate();
    for (int i = 0; i < AStrings.Count(); ++i) Add(AStrings.Get(i));
    EndUpdate();
  } else {
    AddStdValues(AStrings);
  }
}

void TIdHeaderList::AddStdValues(const TStrings& ASrc) {
  BeginUpdate();
  for (int i = 0; i < ASrc.Count(); ++i) AddValue(ASrc.Names(i), ASrc.ValueFromIndex(i));
  EndUpdate();
}

void TIdHeaderList::ConvertToStdValues(TStrings& ADest) const {
  int i = 0;
  while (i < Count()) {
    const String Name = GetName(i);
    ADest.Add(Name + ADest.NameValueSeparator() + ReadValue(i));
  }
}

void TIdHeaderList::AssignTo(TPersistent* ADest) const {
  auto* Dest = dynamic_cast<TStrings*>(ADest);
  if (Dest && !dynamic_cast<TIdHeaderList*>(ADest)) {
    ConvertToStdValues(*Dest);
  } else {
    TStringList::AssignTo(ADest);
  }
}

}  // namespace lanvex
