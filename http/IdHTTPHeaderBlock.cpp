#include "http/IdHTTPHeaderBlock.h"

#include <typeinfo>

#include "platform/String.h"

namespace lanvex {

using namespace std::string_view_literals;  // the pieces' lengths known when compiling

namespace {

// Enough for a plain response's block, so that it is not grown while composed.
constexpr std::size_t Id_HeaderBlockReserve = 512;

bool StartsWithBlank(StringView ALine) {
  return !ALine.empty() && (ALine[0] == u' ' || ALine[0] == u'\t');
}

// Encodings whose bytes for a text are the bytes of its pieces joined, and ASCII itself.
bool EncodesPiecewise(const IIdTextEncoding& AEncoding) {
  const std::type_info& LType = typeid(AEncoding);
  return LType == typeid(TIdASCIIEncoding) || LType == typeid(TId8BitEncoding) ||
         LType == typeid(TIdUTF8Encoding);
}

}  // namespace

bool HasLineBreak(StringView AText) {
  for (const Char LChar : AText) {
    if (LChar == u'\r' || LChar == u'\n' || LChar == u'\0') return true;
  }
  return false;
}

TIdHTTPHeaderBlock::TIdHTTPHeaderBlock(const IIdTextEncoding& AEncoding)
    : FEncoding(AEncoding), FDirect(EncodesPiecewise(AEncoding)) {
  if (FDirect) {
    FBytes.resize(Id_HeaderBlockReserve);
  } else {
    FText.reserve(Id_HeaderBlockReserve);
  }
}

void TIdHTTPHeaderBlock::Append(StringView AText) {
  if (!FDirect) {
    FText.append(AText);
    return;
  }
  // FBytes is kept larger than the block, FLength long: no growth or fill per piece.
  if (FBytes.size() - FLength < AText.size()) FBytes.resize(2 * (FLength + AText.size()));
  const Char* LFirst = AText.data();
  const Char* LEnd = LFirst + AText.size();
  const Char* LAt = LFirst;
  std::uint8_t* LOut = FBytes.data() + FLength;
  while (LAt != LEnd && *LAt < 0x80) *LOut++ = static_cast<std::uint8_t>(*LAt++);
  FLength += static_cast<std::size_t>(LAt - LFirst);
  if (LAt == LEnd) return;
  // The rest from its first non-ASCII character, through the encoding (the piece before it is
  // ASCII, so no character is cut in two).
  const TIdBytes LRest = FEncoding.GetBytes(AText.substr(static_cast<std::size_t>(LAt - LFirst)));
  FBytes.resize(FLength);
  FBytes.insert(FBytes.end(), LRest.begin(), LRest.end());
  FLength = FBytes.size();
}

bool TIdHTTPHeaderBlock::AddStatusLine(std::int32_t AResponseNo, StringView AResponseText) {
  if (HasLineBreak(AResponseText)) return false;
  Append(u"HTTP/1.1 "sv);
  Append(IntToStr(AResponseNo));
  Append(u" "sv);
  Append(AResponseText);
  Append(u"\r\n"sv);
  return true;
}

bool TIdHTTPHeaderBlock::AddLine(StringView ALine) {
  if (ALine.empty() || StartsWithBlank(ALine) || HasLineBreak(ALine)) return false;
  Append(ALine);
  Append(u"\r\n"sv);
  return true;
}

bool TIdHTTPHeaderBlock::AddLine(StringView APrefix, StringView AValue) {
  if (HasLineBreak(AValue)) return false;
  Append(APrefix);
  Append(AValue);
  Append(u"\r\n"sv);
  return true;
}

bool TIdHTTPHeaderBlock::AddValue(StringView AName, StringView AValue) {
  if (AValue.empty()) return true;
  if (HasLineBreak(AValue)) return false;
  Append(AName);
  Append(u": "sv);
  Append(AValue);
  Append(u"\r\n"sv);
  return true;
}

bool TIdHTTPHeaderBlock::AddValue(StringView AName, StringView AValue, StringView AMore,
                                  StringView AMoreValue) {
  if (AValue.empty()) return true;
  if (HasLineBreak(AValue) || HasLineBreak(AMoreValue)) return false;
  Append(AName);
  Append(u": "sv);
  Append(AValue);
  Append(AMore);
  Append(AMoreValue);
  Append(u"\r\n"sv);
  return true;
}

const TIdBytes& TIdHTTPHeaderBlock::Finish() {
  Append(u"\r\n"sv);
  if (FDirect) {
    FBytes.resize(FLength);
  } else {
    FBytes = FEncoding.GetBytes(FText);
  }
  return FBytes;
}

}  // namespace lanvex
