/*
 * Parses and rebuilds header lines of the form "main item; name=value; ...", with the separator
 * set and escaping rules picked by a TIdHeaderQuotingType. SplitHeaderParams is the one parser:
 * HeaderParamValue, ReplaceHeaderParam and DropHeaderParam all split the whole line, work on the
 * parameter list and, when editing, rebuild it through QuoteForHeader. Media-type tests, 1-based
 * character-set scans, a charset-to-encoding lookup and a host name test sit beside it and share
 * only the quote constant.
 */
#include "protocol/IdGlobalProtocols.h"

#include <algorithm>
#include <array>
#include <bitset>

#include "base/IdGlobal.h"

namespace lanvex {

// Asked first by EncodingForCharset; when it returns no encoding, the code page lookup is tried.
TIdEncodingNeededEvent EncodingNeededHook;

namespace {

constexpr Char Id_Quote = u'"';
constexpr Char Id_Backslash = u'\\';

// QuotePlain has no specials, so for it only controls, space and DEL end a value.
StringView SpecialsOf(TIdHeaderQuotingType AQuoteType) {
  switch (AQuoteType) {
    case QuoteRFC822:
      return u"()<>@,;:\\\"./";
    case QuoteMIME:
      return u"()<>@,;:\\\"/[]?=";
    case QuoteHTTP:
      return u"()<>@,;:\\\"/[]?={} \t";
    case QuotePlain:
      break;
  }
  return u"";
}

// Controls, space and DEL end an unquoted value for every quoting type.
bool IsSeparator(Char AChar, TIdHeaderQuotingType AQuoteType) {
  if (AChar <= 32 || AChar == 127) return true;
  if (AChar > 127) return false;
  // Every value of every header passes here character by character: a table per type.
  static const auto LSpecials = [] {
    std::array<std::bitset<128>, 4> LTables;
    for (const TIdHeaderQuotingType LType : {QuotePlain, QuoteRFC822, QuoteMIME, QuoteHTTP}) {
      for (const Char LChar : SpecialsOf(LType)) LTables[LType].set(LChar);
    }
    return LTables;
  }();
  return LSpecials[AQuoteType][AChar];
}

// Quote and backslash always take a backslash; CR only for RFC822 and MIME, so under HTTP or Plain
// it ends an unquoted value as a control instead.
bool NeedsEscape(Char AChar, TIdHeaderQuotingType AQuoteType) {
  if (AChar == Id_Quote || AChar == Id_Backslash) return true;
  return AChar == u'\r' && (AQuoteType == QuoteRFC822 || AQuoteType == QuoteMIME);
}

// Removes VText up to and including the first ADelim; the whole text when there is none.
String CutAt(String& VText, Char ADelim) {
  const auto p = VText.find(ADelim);
  String LResult;
  if (p == String::npos) {
    LResult.swap(VText);
  } else {
    LResult = VText.substr(0, p);
    VText.erase(0, p + 1);
  }
  return LResult;
}

// VText starts with the opening quote. Returns the unescaped value (empty when the quote is
// never closed) and leaves VText after the next ";" that follows the value.
String ReadQuotedString(String& VText) {
  String LValue;
  bool LClosed = false;
  std::size_t i = 1;
  for (; i < VText.size(); ++i) {
    const Char LC = VText[i];
    if (LC == Id_Backslash && i + 1 < VText.size()) {
      LValue += VText[++i];
    } else if (LC == Id_Quote) {
      LClosed = true;
      break;
    } else {
      LValue += LC;
    }
  }
  if (LClosed) {
    VText.erase(0, i + 1);
  } else {
    LValue.clear();
    VText.erase(0, 1);
  }
  CutAt(VText, u';');
  return LValue;
}

// Returns a pointer into AParams, so it must be used before that vector changes size.
const TIdHeaderParam* FindParam(const TIdHeaderParams& AParams, const String& AName) {
  for (const auto& LParam : AParams) {
    if (SameText(LParam.Name, AName)) return &LParam;
  }
  return nullptr;
}

}  // namespace

// Without a ";" the whole trimmed line is the main item.
String HeaderMainItem(const String& AHeaderLine) {
  return Trim(StringView(AHeaderLine).substr(0, AHeaderLine.find(u';')));
}

// Appends to VParams without clearing it. Example with QuoteMIME: "text/plain; charset=utf-8" adds
// charset / utf-8.
void SplitHeaderParams(const String& AHeaderLine, TIdHeaderParams& VParams,
                       TIdHeaderQuotingType AQuoteType) {
  const auto LSemi = AHeaderLine.find(u';');
  if (LSemi == String::npos) return;
  String LRest = AHeaderLine.substr(LSemi + 1);
  for (;;) {
    LRest = TrimLeft(LRest);
    if (LRest.empty()) break;
    TIdHeaderParam LParam;
    // A part with no "=" runs up to the next "=", or to the end, and becomes part of the name.
    LParam.Name = Trim(CutAt(LRest, u'='));
    LRest = TrimLeft(LRest);
    if (!LRest.empty() && LRest.front() == Id_Quote) {
      LParam.Value = ReadQuotedString(LRest);
      LParam.Quoted = true;
    } else {
      const auto p = std::find_if(LRest.begin(), LRest.end(),
                                  [AQuoteType](Char C) { return IsSeparator(C, AQuoteType); });
      if (p == LRest.end()) {
        LParam.Value.swap(LRest);
      } else {
        const auto n = static_cast<std::size_t>(p - LRest.begin());
        LParam.Value = LRest.substr(0, n);
        // A separator other than ";" starts the next item.
        LRest.erase(0, *p == u';' ? n + 1 : n);
      }
    }
    // An empty unquoted value drops the parameter, while a="" is kept with an empty value because
    // it was quoted.
    if (!LParam.Name.empty() && (!LParam.Value.empty() || LParam.Quoted)) {
      VParams.push_back(std::move(LParam));
    }
  }
}

void SplitHeaderParams(const String& AHeaderLine, TStrings& VParams,
                       TIdHeaderQuotingType AQuoteType) {
  TIdHeaderParams LParams;
  SplitHeaderParams(AHeaderLine, LParams, AQuoteType);
  // The values go in unescaped and without their quotes.
  for (const auto& LParam : LParams) VParams.Add(LParam.Name + u"=" + LParam.Value);
}

String HeaderParamValue(const String& AHeaderLine, const String& AParam,
                        TIdHeaderQuotingType AQuoteType) {
  TIdHeaderParams LParams;
  SplitHeaderParams(AHeaderLine, LParams, AQuoteType);
  const auto* LFound = FindParam(LParams, AParam);
  return LFound ? LFound->Value : String();
}

// A trimmed empty AValue removes the parameter; removing one that is absent returns the line
// unchanged. Any other result is rebuilt from the parsed list, so spacing is normalised and parts
// that did not parse are lost. An existing name keeps its spelling and quoting, and a new one
// takes AParam as given.
String ReplaceHeaderParam(const String& AHeaderLine, const String& AParam, const String& AValue,
                          String& VOldValue, TIdHeaderQuotingType AQuoteType) {
  TIdHeaderParams LParams;
  SplitHeaderParams(AHeaderLine, LParams, AQuoteType);
  const auto* LFound = FindParam(LParams, AParam);
  VOldValue = LFound ? LFound->Value : String();
  const String LNewValue = Trim(AValue);
  if (LNewValue.empty()) {
    if (!LFound) return AHeaderLine;
    LParams.erase(LParams.begin() + (LFound - LParams.data()));
  } else if (LFound) {
    LParams[static_cast<std::size_t>(LFound - LParams.data())].Value = LNewValue;
  } else {
    LParams.push_back({AParam, LNewValue, false});
  }
  String LResult = HeaderMainItem(AHeaderLine);
  // A line with no main item cannot be rebuilt and yields an empty string.
  if (LResult.empty()) return LResult;
  for (const auto& LParam : LParams) {
    LResult += u"; " + LParam.Name + u"=" + QuoteForHeader(LParam.Value, LParam.Quoted, AQuoteType);
  }
  return LResult;
}

String DropHeaderParam(const String& AHeaderLine, const String& AParam, String& VOldValue,
                       TIdHeaderQuotingType AQuoteType) {
  return ReplaceHeaderParam(AHeaderLine, AParam, String(), VOldValue, AQuoteType);
}

// An empty value counts as plain.
bool IsPlainHeaderValue(StringView AValue, TIdHeaderQuotingType AQuoteType) {
  return std::all_of(AValue.begin(), AValue.end(), [AQuoteType](Char AChar) {
    return !NeedsEscape(AChar, AQuoteType) && !IsSeparator(AChar, AQuoteType);
  });
}

// An empty value stays empty even when AForceQuotes is set. Example with QuoteMIME: "a b" becomes
// "\"a b\"" and x"y becomes "x\"y" in quotes. Characters above 127 never force quotes.
String QuoteForHeader(const String& AValue, bool AForceQuotes, TIdHeaderQuotingType AQuoteType) {
  if (AValue.empty()) return String();
  if (!AForceQuotes && IsPlainHeaderValue(AValue, AQuoteType)) return AValue;
  String LResult;
  LResult.reserve(AValue.size() + 2);
  bool LQuote = AForceQuotes;
  for (const Char LC : AValue) {
    if (NeedsEscape(LC, AQuoteType)) {
      LResult += Id_Backslash;
      LQuote = true;
    } else if (IsSeparator(LC, AQuoteType)) {
      LQuote = true;
    }
    LResult += LC;
  }
  return LQuote ? Id_Quote + LResult + Id_Quote : LResult;
}

// A type with a "/" must match whole; a bare type such as "text" matches any "text/..." value.
bool MediaTypeEquals(const String& AValue, const String& AMediaType) {
  if (AMediaType.find(u'/') != String::npos) return SameText(AValue, AMediaType);
  return TextHasPrefix(AValue, AMediaType + u"/");
}

bool HasMediaType(const String& AHeaderLine, const String& AMediaType) {
  return MediaTypeEquals(HeaderMainItem(AHeaderLine), AMediaType);
}

// Parameters are not part of the result because only the main item is searched; without a "/" it
// is empty.
String MediaSubtypeOf(const String& AHeaderLine) {
  const String LMain = HeaderMainItem(AHeaderLine);
  const auto p = LMain.find(u'/');
  return p == String::npos ? String() : LMain.substr(p + 1);
}

namespace {

// The 0-based half-open range [First, Last) that a 1-based start and length select.
bool ScanRange(StringView AText, int ALength, int AStart, std::size_t& VFirst, std::size_t& VLast) {
  if (AStart < 1 || static_cast<std::size_t>(AStart) > AText.size()) return false;
  VFirst = static_cast<std::size_t>(AStart) - 1;
  const std::size_t LAvailable = AText.size() - VFirst;
  VLast = VFirst + (ALength >= 0 && static_cast<std::size_t>(ALength) < LAvailable
                        ? static_cast<std::size_t>(ALength)
                        : LAvailable);
  return true;
}

// Returns the 1-based position of the first character whose membership in ASet equals AInSet, or
// 0.
int ScanFor(StringView ASet, StringView AText, int ALength, int AStart, bool AInSet) {
  std::size_t LFirst = 0;
  std::size_t LLast = 0;
  if (!ScanRange(AText, ALength, AStart, LFirst, LLast)) return 0;
  for (std::size_t i = LFirst; i < LLast; ++i) {
    if ((ASet.find(AText[i]) != StringView::npos) == AInSet) return static_cast<int>(i + 1);
  }
  return 0;
}

}  // namespace

int PosOfAny(StringView ASet, StringView AText, int ALength, int AStart) {
  if (ASet.empty()) return 0;
  return ScanFor(ASet, AText, ALength, AStart, true);
}

int PosOfNone(StringView ASet, StringView AText, int ALength, int AStart) {
  // With an empty set AStart comes back unchanged, even when it lies outside AText.
  if (ASet.empty()) return AStart;
  return ScanFor(ASet, AText, ALength, AStart, false);
}

// An empty charset, an unknown one, or one whose lookup throws falls back to the 8-bit encoding.
IIdTextEncodingPtr EncodingForCharset(const String& ACharset) {
  IIdTextEncodingPtr LResult;
  if (!ACharset.empty()) {
    try {
      if (EncodingNeededHook) LResult = EncodingNeededHook(ACharset);
      if (!LResult) {
        const std::uint32_t LCodePage = CharsetToCodePage(ACharset);
        if (LCodePage != 0) LResult = TextEncodingOfCodePage(LCodePage);
      }
    } catch (...) {
      // A code page this machine cannot convert falls back to the 8-bit encoding.
      LResult.reset();
    }
  }
  return LResult ? LResult : TextEncodingOfKind(ek8Bit);
}

// Example: "\"abc\"def" gives abc, and text after the closing quote is dropped. With no closing
// quote, everything after the opening one is returned.
String StripQuotes(const String& AText) {
  if (AText.empty() || AText.front() != Id_Quote) return AText;
  const auto p = AText.find(Id_Quote, 1);
  return AText.substr(1, p == String::npos ? String::npos : p - 1);
}

// Rejects a leading dot, any text ParseIPv4 accepts without error, and any text ExpandIPv6Text
// expands.
bool LooksLikeHostName(const String& AText) {
  if (!AText.empty() && AText.front() == u'.') return false;
  bool LErr = false;
  ParseIPv4(AText, LErr);
  if (!LErr) return false;
  return ExpandIPv6Text(AText).empty();
}

}  // namespace lanvex
