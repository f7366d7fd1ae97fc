// Bytes as one line may show them: printable ASCII as it is; '"', '\\', control characters and
// what is not ASCII as \xHH, so that a line always splits the same way.
#pragma once

#include <string>
#include <string_view>

namespace lanvex {

inline std::string EscapedForLine(std::string_view ABytes) {
  static constexpr char LKHex[] = "0123456789ABCDEF";
  std::string LResult;
  LResult.reserve(ABytes.size());
  for (const char LChar : ABytes) {
    const auto LByte = static_cast<unsigned char>(LChar);
    if (LByte < 0x20 || LByte >= 0x7F || LByte == '"' || LByte == '\\') {
      LResult += "\\x";
      LResult += LKHex[LByte >> 4];
      LResult += LKHex[LByte & 0x0F];
    } else {
      LResult += static_cast<char>(LByte);
    }
  }
  return LResult;
}

}  // namespace lanvex
