// The header lines of a message ("Name: value") as an ordered string list with access by name:
// values are read with their continuation lines joined and written folded into continuation
// lines. Lookups are linear and ignore letter case. Owned by one record; no lock.
#pragma once

#include <cstdint>
#include <span>

#include "platform/Classes.h"
#include "protocol/IdGlobalProtocols.h"

namespace lanvex {

// Wraps ALine after break characters so that segments stay within AMaxCol columns, inserting
// ABreakStr; a break string already in the text is kept as a break. Never breaks inside double
// quotes.
String WrapHeaderText(const String& ALine, const String& ABreakStr, StringView ABreakChars,
                      std::int64_t AMaxCol);

class TIdHeaderList : public TStringList {
 public:
  static constexpr std::int32_t Id_DefaultFoldLength = 78;
  static constexpr std::int32_t Id_HTTPFoldLength = 2147483647;

  explicit TIdHeaderList(TIdHeaderQuotingType AQuoteType);

  String ClassName() const override { return u"TIdHeaderList"; }

  const String& NameValueSeparator() const { return FNameValueSeparator; }
  void SetNameValueSeparator(const String& AValue) { FNameValueSeparator = AValue; }
  bool UnfoldLines() const { return FUnfoldLines; }
  void SetUnfoldLines(bool AValue) { FUnfoldLines = AValue; }
  bool FoldLines() const { return FFoldLines; }
  void SetFoldLines(bool AValue) { FFoldLines = AValue; }
  std::int32_t FoldLength() const { return FFoldLinesLength; }
  void SetFoldLength(std::int32_t AValue) { FFoldLinesLength = AValue; }
  TIdHeaderQuotingType QuoteType() const { return FQuoteType; }
  // The quoting of header AName's parameters: MIME rules for the MIME headers of a mail list.
  TIdHeaderQuotingType EffectiveQuoteType(StringView AName) const;

  // The text of line AIndex before the separator, untrimmed; empty when it has none.
  String GetName(int AIndex) const;
  String Names(int AIndex) const override { return GetName(AIndex); }
  // The first line (continuation lines included) named AName; -1 when none.
  int IndexOfName(const String& AName) const override;

  // The value of the first header AName, continuation lines joined; empty when absent.
  String GetValue(const String& AName) const;
  // For each of ANames the line IndexOfName finds (-1 when absent), in one pass over the list;
  // VIndexes holds one entry per name.
  void IndexOfNames(std::span<const StringView> ANames, std::span<int> VIndexes) const;
  // The value of the header at line AIndex as GetValue reads it; empty for -1.
  String ValueAt(int AIndex) const;
  String Values(const String& AName) const override { return GetValue(AName); }
  // Replaces the first header AName in place (appending it when absent); an empty value deletes
  // it. Later headers of that name stay.
  void SetValue(const String& AName, const String& AValue);
  void SetValues(const String& AName, const String& AValue) override { SetValue(AName, AValue); }
  // Appends a header even when one of that name exists; nothing when either part is empty.
  void AddValue(StringView AName, StringView AValue);
  // Appends a line as it arrived from the peer, taken over without a copy.
  void AddReceivedLine(String&& ALine) { AppendMoved(std::move(ALine)); }
  // Appends the value of every header AName, in list order.
  void Extract(const String& AName, TStrings* ADest) const;

  String GetParam(const String& AName, const String& AParam) const;
  void SetParam(const String& AName, const String& AParam, const String& AValue);
  String Params(const String& AName, const String& AParam) const { return GetParam(AName, AParam); }
  void SetParams(const String& AName, const String& AParam, const String& AValue) {
    SetParam(AName, AParam, AValue);
  }
  // Everything after the main item; writing keeps the main item and never creates the header.
  String GetAllParams(const String& AName) const;
  void SetAllParams(const String& AName, const String& AValue);
  String AllParams(const String& AName) const { return GetAllParams(AName); }

  // Another header list: its raw lines; any other list: its name=value lines as headers.
  void AddStrings(const TStrings& AStrings) override;
  void AddStdValues(const TStrings& ASrc);
  // One name=value line per header, values unfolded.
  void ConvertToStdValues(TStrings& ADest) const;

 protected:
  void AssignTo(TPersistent* ADest) const override;

 private:
  // Reads the value at VIndex and moves VIndex past the header and its continuation lines.
  String ReadValue(int& VIndex) const;
  void SkipHeader(int& VIndex) const;
  void DeleteFoldedLines(int AIndex);
  void FoldAndInsert(const String& AText, int AIndex);
  StringView TrimmedSeparatorView() const;
  // The name of line AIndex (before ASep, the trimmed separator); empty without one.
  StringView NameAt(int AIndex, StringView ASep) const;

  String FNameValueSeparator = u": ";
  bool FUnfoldLines = true;
  bool FFoldLines = true;
  std::int32_t FFoldLinesLength;
  TIdHeaderQuotingType FQuoteType;
};

}  // namespace lanvex
