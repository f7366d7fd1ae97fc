// Turns fuzzer bytes into text: the first byte picks UTF-8 or Latin-1 reading of the rest, so
// both well-formed non-ASCII text and every 8-bit code reach the parsers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/String.h"

namespace lanvex {

struct FuzzInput {
  std::uint8_t Mode = 0;
  String Text;
};

inline FuzzInput ReadFuzzInput(const std::uint8_t* AData, std::size_t ASize) {
  FuzzInput LResult;
  if (ASize == 0) return LResult;
  LResult.Mode = AData[0];
  const std::string_view LRest(reinterpret_cast<const char*>(AData + 1), ASize - 1);
  LResult.Text = (LResult.Mode & 1) ? AsciiToString(LRest) : Utf8ToString(LRest);
  return LResult;
}

// Stops the run with a crash report when an invariant does not hold.
inline void FuzzCheck(bool ACondition) {
  if (!ACondition) __builtin_trap();
}

}  // namespace lanvex
