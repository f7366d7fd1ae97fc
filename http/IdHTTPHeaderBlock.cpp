#include "http/IdHTTPHeaderBlock.h"

#include "platform/String.h"

namespace lanvex {

namespace {

// Enough for a plain response's block, so that it is not grown while composed (characters).
constexpr std::size_t Id_HeaderBlockReserve = 512;

bool StartsWithBlank(StringView ALine) {
  return !ALine.empty() && (ALine[0] == u' ' || ALine[0] == u'\t');
}

}  // namespace

bool HasLineBreak(StringView AText) {
  for (const Char LChar : AText) {
    if (LChar == u'\r' || LChar == u'\n' || LChar == u'\0') return true;
  }
  return false;
}

TIdHTTPHeaderBlock::TIdHTTPHeaderBlock(const IIdTextEncoding& AEncoding) : FEncoding(AEncoding) {
  FText.reserve(Id_HeaderBlockReserve);
}

bool TIdHTTPHeaderBlock::AddStatusLine(std::int32_t AResponseNo, StringView AResponseText) {
  if (HasLineBreak(AResponseText)) return false;
  FText.append(u"HTTP/1.1 ").append(IntToStr(AResponseNo)).append(u" ");
  FText.append(AResponseText).append(u"\r\n");
  return true;
}

bool TIdHTTPHeaderBlock::AddLine(StringView ALine) {
  if (ALine.empty() || StartsWithBlank(ALine) || HasLineBreak(ALine)) return false;
  FText.append(ALine).append(u"\r\n");
  return true;
}

bool TIdHTTPHeaderBlock::AddLine(StringView APrefix, StringView AValue) {
  if (HasLineBreak(AValue)) return false;
  FText.append(APrefix).append(AValue).append(u"\r\n");
  return true;
}

const TIdBytes& TIdHTTPHeaderBlock::Finish() {
  FText.append(u"\r\n");
  FBytes = FEncoding.GetBytes(FText);
  return FBytes;
}

}  // namespace lanvex
