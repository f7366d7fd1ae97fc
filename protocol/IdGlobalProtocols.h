// Structured header values ("text/html; charset=utf-8"): the main item, parameters and their
// quoting, media-type tests, character-set lookup, plus small text tests shared by the HTTP layer.
// Nothing here raises: unreadable input gives empty values, unchanged text or the 8-bit encoding.
// HTTP/cookie dates and the MIME table live in IdGlobalProtocolsDate.h and IdGlobalProtocolsMime.h.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/IdGlobalEncoding.h"
#include "platform/Classes.h"
#include "platform/String.h"

namespace lanvex {

// Which characters force a parameter value into double quotes.
enum TIdHeaderQuotingType { QuotePlain, QuoteRFC822, QuoteMIME, QuoteHTTP };

// One parameter of a header value; Quoted tells whether the source had it as a quoted string.
struct TIdHeaderParam {
  String Name;
  String Value;
  bool Quoted = false;
};
using TIdHeaderParams = std::vector<TIdHeaderParam>;

// The text before the first ";" (all of it without one), trimmed.
String HeaderMainItem(const String& AHeaderLine);
// Appends the parameters after the main item, in order.
void SplitHeaderParams(const String& AHeaderLine, TIdHeaderParams& VParams,
                       TIdHeaderQuotingType AQuoteType = QuoteHTTP);
// The same as name=value lines.
void SplitHeaderParams(const String& AHeaderLine, TStrings& VParams,
                       TIdHeaderQuotingType AQuoteType = QuoteHTTP);
// The first parameter named AParam (letter case ignored); empty when absent.
String HeaderParamValue(const String& AHeaderLine, const String& AParam,
                        TIdHeaderQuotingType AQuoteType = QuoteHTTP);
// Sets, adds or (empty AValue) removes AParam; VOldValue receives its previous value. An empty
// main item gives an empty result.
String ReplaceHeaderParam(const String& AHeaderLine, const String& AParam, const String& AValue,
                          String& VOldValue, TIdHeaderQuotingType AQuoteType = QuoteHTTP);
String DropHeaderParam(const String& AHeaderLine, const String& AParam, String& VOldValue,
                       TIdHeaderQuotingType AQuoteType = QuoteHTTP);
// Backslash-escapes and double-quotes AValue where AQuoteType requires it (or AForceQuotes).
String QuoteForHeader(const String& AValue, bool AForceQuotes,
                      TIdHeaderQuotingType AQuoteType = QuoteHTTP);
// Whether QuoteForHeader(AValue, false, AQuoteType) is AValue itself.
bool IsPlainHeaderValue(StringView AValue, TIdHeaderQuotingType AQuoteType);

// "text" matches any "text/..." value; "text/html" matches only itself (letter case ignored).
bool MediaTypeEquals(const String& AValue, const String& AMediaType);
bool HasMediaType(const String& AHeaderLine, const String& AMediaType);
// The part of the main item after its first "/"; empty when there is none.
String MediaSubtypeOf(const String& AHeaderLine);

// 1-based positions; ALength -1 scans to the end. 0 when nothing is found.
int PosOfAny(StringView ASet, StringView AText, int ALength = -1, int AStart = 1);
// First character not in ASet; AStart when ASet is empty.
int PosOfNone(StringView ASet, StringView AText, int ALength = -1, int AStart = 1);

// Set once by the application before use: a charset name it wants to resolve itself. An empty
// result falls through to the built-in table.
using TIdEncodingNeededEvent = std::function<IIdTextEncodingPtr(const String& ACharset)>;
extern TIdEncodingNeededEvent EncodingNeededHook;

// The Windows code page of a registered charset name or alias (letter case ignored); 0 when the
// name is unknown or has no code page.
std::uint32_t CharsetToCodePage(const String& ACharset);
// The encoding for a charset name; the 8-bit encoding when the name is empty, unknown or its
// code page cannot be converted on this machine.
IIdTextEncodingPtr EncodingForCharset(const String& ACharset);

// The text between a leading double quote and the next one; other texts unchanged.
String StripQuotes(const String& AText);
// False for texts that start with "." or read as an IPv4 or IPv6 address.
bool LooksLikeHostName(const String& AText);

}  // namespace lanvex

#include "protocol/IdGlobalProtocolsDate.h"
#include "protocol/IdGlobalProtocolsMime.h"
