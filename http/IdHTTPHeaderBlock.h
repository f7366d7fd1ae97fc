// A response's header block composed as the bytes that go out, every line checked as it is
// added, so that nothing of the block is written until all of it stands. With an encoding that
// writes ASCII as itself and keeps no state between characters (ASCII, 8-bit, UTF-8) the bytes
// are made as the lines are added; with any other the text is encoded once, as a whole.
#pragma once

#include <cstdint>

#include "base/IdGlobal.h"
#include "base/IdGlobalEncoding.h"

namespace lanvex {

class TIdHTTPHeaderBlock {
 public:
  // AEncoding: how the connection turns text into bytes (its default string encoding).
  explicit TIdHTTPHeaderBlock(const IIdTextEncoding& AEncoding);

  // Each returns false, adding nothing, when the line would end the block early or start a
  // header of its own on the wire: CR, LF or NUL anywhere (some peers end a line at each)
  // and, after the status line, an empty line or one starting with a blank (what a line break
  // inside a value becomes in a folding list).
  bool AddStatusLine(std::int32_t AResponseNo, StringView AResponseText);
  bool AddLine(StringView ALine);
  // APrefix + AValue as one line; APrefix is this program's own, non-empty and unblanked.
  bool AddLine(StringView APrefix, StringView AValue);
  // AName + ": " + AValue, nothing when AValue is empty (a header list's AddValue); AName is
  // this program's own. False, adding nothing, when AValue holds a line break.
  bool AddValue(StringView AName, StringView AValue);
  // AName + ": " + AValue + AMore + AMoreValue, nothing when AValue is empty; AMore is this
  // program's own.
  bool AddValue(StringView AName, StringView AValue, StringView AMore, StringView AMoreValue);

  // The block with its closing empty line.
  const TIdBytes& Finish();

 private:
  void Append(StringView AText);

  const IIdTextEncoding& FEncoding;
  bool FDirect;  // bytes made while composing; otherwise FText, encoded by Finish
  String FText;
  TIdBytes FBytes;
  std::size_t FLength = 0;  // of FBytes while composing directly
};

// CR, LF or NUL anywhere in AText.
bool HasLineBreak(StringView AText);

}  // namespace lanvex
