#include "protocol/IdGlobalProtocols.h"

#include <algorithm>
#include <array>
#include <bitset>

#include "io/IdGlobal.h"

namespace lanvex {

TIdEncodingNeededEvent EncodingNeededHook;

namespace {

constexpr Char kQuote = u'"';
constexpr Char kBackslash = u'\\';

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

bool NeedsEscape(Char AChar, TIdHeaderQuotingType AQuoteType) {
  if (AChar == kQuote || AChar == kBackslash) return true;
  return AChar == u'\r' && (AQuoteType == QuoteRFC822 || AQuoteType == QuoteMIME);
}

// Removes VText up to and including the first ADelim; the whole text when there is none.
String CutAt(String& VText, Char ADelim) {
  const auto p = VText.find(ADelim);
  String Result;
  if (p == String::npos) {
    Result.swap(VText);
  } else {
    Result = VText.substr(0, p);
    VText.erase(0, p + 1);
  }
  return Result;
}

// VText starts with the opening quote. Returns the unescaped value (empty when the quote is
// never closed) and leaves VText after the next ";" that follows the value.
String ReadQuotedString(String& VText) {
  String Value;
  bool Closed = false;
  std::size_t i = 1;
  for (; i < VText.size(); ++i) {
    const Char C = VText[i];
    if (C == kBackslash && i + 1 < VText.size()) {
      Value += VText[++i];
    } else if (C == kQuote) {
      Closed = true;
      break;
    } else {
      Value += C;
    }
  }
  if (Closed) {
    VText.erase(0, i + 1);
  } else {
    Value.clear();
    VText.erase(0, 1);
  }
  CutAt(VText, u';');
  return Value;
}

const TIdHeaderParam* FindParam(const TIdHeaderParams& AParams, const String& AName) {
  for (const auto& Param : AParams) {
    if (SameText(Param.Name, AName)) return &Param;
  }
  return nullptr;
}

}  // namespace

String HeaderMainItem(const String& AHeaderLine) {
  return Trim(StringView(AHeaderLine).substr(0, AHeaderLine.find(u';')));
}

void SplitHeaderParams(const String& AHeaderLine, TIdHeaderParams& VParams,
                       TIdHeaderQuotingType AQuoteType) {
  const auto Semi = AHeaderLine.find(u';');
  if (Semi == String::npos) return;
  String Rest = AHeaderLine.substr(Semi + 1);
  for (;;) {
    Rest = TrimLeft(Rest);
    if (Rest.empty()) break;
    TIdHeaderParam Param;
    Param.Name = Trim(CutAt(Rest, u'='));
    Rest = TrimLeft(Rest);
    if (!Rest.empty() && Rest.front() == kQuote) {
      Param.Value = ReadQuotedString(Rest);
      Param.Quoted = true;
    } else {
      const auto p = std::find_if(Rest.begin(), Rest.end(),
                                  [AQuoteType](Char C) { return IsSeparator(C, AQuoteType); });
      if (p == Rest.end()) {
        Param.Value.swap(Rest);
      } else {
        const auto n = static_cast<std::size_t>(p - Rest.begin());
        Param.Value = Rest.substr(0, n);
        // A separator other than ";" starts the next item.
        Rest.erase(0, *p == u';' ? n + 1 : n);
      }
    }
    if (!Param.Name.empty() && (!Param.Value.empty() || Param.Quoted)) {
      VParams.push_back(std::move(Param));
    }
  }
}

void SplitHeaderParams(const String& AHeaderLine, TStrings& VParams,
                       TIdHeaderQuotingType AQuoteType) {
  TIdHeaderParams Params;
  SplitHeaderParams(AHeaderLine, Params, AQuoteType);
  for (const auto& Param : Params) VParams.Add(Param.Name + u"=" + Param.Value);
}

String HeaderParamValue(const String& AHeaderLine, const String& AParam,
                        TIdHeaderQuotingType AQuoteType) {
  TIdHeaderParams Params;
  SplitHeaderParams(AHeaderLine, Params, AQuoteType);
  const auto* Found = FindParam(Params, AParam);
  return Found ? Found->Value : String();
}

String ReplaceHeaderParam(const String& AHeaderLine, const String& AParam, const String& AValue,
                          String& VOldValue, TIdHeaderQuotingType AQuoteType) {
  TIdHeaderParams Params;
  SplitHeaderParams(AHeaderLine, Params, AQuoteType);
  const auto* Found = FindParam(Params, AParam);
  VOldValue = Found ? Found->Value : String();
  const String NewValue = Trim(AValue);
  if (NewValue.empty()) {
    if (!Found) return AHeaderLine;
    Params.erase(Params.begin() + (Found - Params.data()));
  } else if (Found) {
    Params[static_cast<std::size_t>(Found - Params.data())].Value = NewValue;
  } else {
    Params.push_back({AParam, NewValue, false});
  }
  String Result = HeaderMainItem(AHeaderLine);
  if (Result.empty()) return Result;
  for (const auto& Param : Params) {
    Result += u"; " + Param.Name + u"=" + QuoteForHeader(Param.Value, Param.Quoted, AQuoteType);
  }
  return Result;
}

String DropHeaderParam(const String& AHeaderLine, const String& AParam, String& VOldValue,
                       TIdHeaderQuotingType AQuoteType) {
  return ReplaceHeaderParam(AHeaderLine, AParam, String(), VOldValue, AQuoteType);
}

String QuoteForHeader(const String& AValue, bool AForceQuotes, TIdHeaderQuotingType AQuoteType) {
  if (AValue.empty()) return String();
  const auto LPlain = [AQuoteType](Char AChar) {
    return !NeedsEscape(AChar, AQuoteType) && !IsSeparator(AChar, AQuoteType);
  };
  if (!AForceQuotes && std::all_of(AValue.begin(), AValue.end(), LPlain)) return AValue;
  String Result;
  Result.reserve(AValue.size() + 2);
  bool Quote = AForceQuotes;
  for (const Char C : AValue) {
    if (NeedsEscape(C, AQuoteType)) {
      Result += kBackslash;
      Quote = true;
    } else if (IsSeparator(C, AQuoteType)) {
      Quote = true;
    }
    Result += C;
  }
  return Quote ? kQuote + Result + kQuote : Result;
}

bool MediaTypeEquals(const String& AValue, const String& AMediaType) {
  if (AMediaType.find(u'/') != String::npos) return SameText(AValue, AMediaType);
  return TextHasPrefix(AValue, AMediaType + u"/");
}

bool HasMediaType(const String& AHeaderLine, const String& AMediaType) {
  return MediaTypeEquals(HeaderMainItem(AHeaderLine), AMediaType);
}

String MediaSubtypeOf(const String& AHeaderLine) {
  const String Main = HeaderMainItem(AHeaderLine);
  const auto p = Main.find(u'/');
  return p == String::npos ? String() : Main.substr(p + 1);
}

namespace {

// The 0-based half-open range [First, Last) that a 1-based start and length select.
bool ScanRange(StringView AText, int ALength, int AStart, std::size_t& VFirst, std::size_t& VLast) {
  if (AStart < 1 || static_cast<std::size_t>(AStart) > AText.size()) return false;
  VFirst = static_cast<std::size_t>(AStart) - 1;
  const std::size_t Available = AText.size() - VFirst;
  VLast = VFirst + (ALength >= 0 && static_cast<std::size_t>(ALength) < Available
                        ? static_cast<std::size_t>(ALength)
                        : Available);
  return true;
}

int ScanFor(StringView ASet, StringView AText, int ALength, int AStart, bool AInSet) {
  std::size_t First = 0;
  std::size_t Last = 0;
  if (!ScanRange(AText, ALength, AStart, First, Last)) return 0;
  for (std::size_t i = First; i < Last; ++i) {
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
  if (ASet.empty()) return AStart;
  return ScanFor(ASet, AText, ALength, AStart, false);
}

IIdTextEncodingPtr EncodingForCharset(const String& ACharset) {
  IIdTextEncodingPtr Result;
  if (!ACharset.empty()) {
    try {
      if (EncodingNeededHook) Result = EncodingNeededHook(ACharset);
      if (!Result) {
        const std::uint32_t CodePage = CharsetToCodePage(ACharset);
        if (CodePage != 0) Result = TextEncodingOfCodePage(CodePage);
      }
    } catch (...) {
      // A code page this machine cannot convert falls back to the 8-bit encoding.
      Result.reset();
    }
  }
  return Result ? Result : TextEncodingOfKind(ek8Bit);
}

String StripQuotes(const String& AText) {
  if (AText.empty() || AText.front() != kQuote) return AText;
  const auto p = AText.find(kQuote, 1);
  return AText.substr(1, p == String::npos ? String::npos : p - 1);
}

bool LooksLikeHostName(const String& AText) {
  if (!AText.empty() && AText.front() == u'.') return false;
  bool Err = false;
  ParseIPv4(AText, Err);
  if (!Err) return false;
  return ExpandIPv6Text(AText).empty();
}

}  // namespace lanvex
