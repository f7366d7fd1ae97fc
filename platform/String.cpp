#include "platform/String.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/Exception.h"

namespace lanvex {

int Utf8Decode(const std::uint8_t* ABytes, int ACount, Char* AOut, int ACapacity) {
  int written = 0;
  auto emit = [&](char32_t cp) {
    const int units = cp >= 0x10000 ? 2 : 1;
    if (AOut == nullptr) {
      written += units;
      return true;
    }
    if (written + units > ACapacity) return false;
    if (units == 2) {
      cp -= 0x10000;
      AOut[written] = static_cast<Char>(0xD800 + (cp >> 10));
      AOut[written + 1] = static_cast<Char>(0xDC00 + (cp & 0x3FF));
    } else {
      AOut[written] = static_cast<Char>(cp);
    }
    written += units;
    return true;
  };
  int i = 0;
  while (i < ACount) {
    const std::uint8_t b = ABytes[i];
    if (b < 0x80) {
      if (!emit(b)) break;
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (which rules out overlong forms,
    // surrogates and code points above U+10FFFF).
    int len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    int k = 1;
    if (len > 0) {
      for (; k < len && i + k < ACount; ++k) {
        const std::uint8_t c = ABytes[i + k];
        if (c < lo || c > hi) break;
        cp = (cp << 6) | (c & 0x3F);
        lo = 0x80, hi = 0xBF;
      }
    }
    if (!emit(k == len ? cp : char32_t{0xFFFD})) break;
    i += k;
  }
  return written;
}

String Utf8ToString(std::string_view AText) {
  // Never more UTF-16 units than bytes: only four-byte sequences give two units.
  const int n = static_cast<int>(AText.size());
  String out(AText.size(), u'\0');
  out.resize(static_cast<std::size_t>(
      Utf8Decode(reinterpret_cast<const std::uint8_t*>(AText.data()), n, out.data(), n)));
  return out;
}

std::size_t Utf8Encode(const Char* AChars, std::size_t ACount, std::uint8_t* AOut,
                       std::size_t ACapacity) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < ACount; ++i) {
    char32_t cp = AChars[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < ACount && AChars[i + 1] >= 0xDC00 &&
        AChars[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (AChars[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    const std::size_t len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (AOut == nullptr) {
      written += len;
      continue;
    }
    if (written + len > ACapacity) break;
    std::uint8_t* o = AOut + written;
    switch (len) {
      case 1:
        o[0] = static_cast<std::uint8_t>(cp);
        break;
      case 2:
        o[0] = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
        o[1] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
        break;
      case 3:
        o[0] = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
        o[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        o[2] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
        break;
      default:
        o[0] = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
        o[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
        o[2] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        o[3] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
        break;
    }
    written += len;
  }
  return written;
}

std::string StringToUtf8(StringView AText) {
  std::string out(Utf8Encode(AText.data(), AText.size(), nullptr, 0), '\0');
  Utf8Encode(AText.data(), AText.size(), reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  return out;
}

String AsciiToString(std::string_view AText) {
  String out(AText.size(), u'\0');
  for (std::size_t i = 0; i < AText.size(); ++i) out[i] = static_cast<unsigned char>(AText[i]);
  return out;
}

std::size_t Pos(StringView ASubStr, StringView AText, std::size_t AFrom) {
  if (ASubStr.empty() || AFrom < 1 || AFrom > AText.size()) return 0;
  const auto p = AText.find(ASubStr, AFrom - 1);
  return p == StringView::npos ? 0 : p + 1;
}

String Copy(StringView AText, std::ptrdiff_t AIndex, std::ptrdiff_t ACount) {
  if (AIndex < 1) AIndex = 1;
  const auto len = static_cast<std::ptrdiff_t>(AText.size());
  if (AIndex > len || ACount <= 0) return String();
  const auto avail = len - AIndex + 1;
  return String(AText.substr(static_cast<std::size_t>(AIndex - 1),
                             static_cast<std::size_t>(ACount < avail ? ACount : avail)));
}

void Delete(String& AText, std::ptrdiff_t AIndex, std::ptrdiff_t ACount) {
  const auto len = static_cast<std::ptrdiff_t>(AText.size());
  if (AIndex < 1 || AIndex > len || ACount <= 0) return;
  const auto avail = len - AIndex + 1;
  AText.erase(static_cast<std::size_t>(AIndex - 1),
              static_cast<std::size_t>(ACount < avail ? ACount : avail));
}

void Insert(StringView ASource, String& AText, std::ptrdiff_t AIndex) {
  const auto len = static_cast<std::ptrdiff_t>(AText.size());
  if (AIndex < 1) AIndex = 1;
  if (AIndex > len + 1) AIndex = len + 1;
  AText.insert(static_cast<std::size_t>(AIndex - 1), ASource);
}

String Trim(StringView AText) {
  std::size_t b = 0, e = AText.size();
  while (b < e && AText[b] <= u' ') ++b;
  while (e > b && AText[e - 1] <= u' ') --e;
  return String(AText.substr(b, e - b));
}

String TrimLeft(StringView AText) {
  std::size_t b = 0;
  while (b < AText.size() && AText[b] <= u' ') ++b;
  return String(AText.substr(b));
}

String TrimRight(StringView AText) {
  std::size_t e = AText.size();
  while (e > 0 && AText[e - 1] <= u' ') --e;
  return String(AText.substr(0, e));
}

Char UpCaseChar(Char c) {
  return (c >= u'a' && c <= u'z') ? static_cast<Char>(c - 32) : c;
}
Char LowCaseChar(Char c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<Char>(c + 32) : c;
}

String UpperCase(StringView AText) {
  String out(AText);
  for (auto& c : out) c = UpCaseChar(c);
  return out;
}

String LowerCase(StringView AText) {
  String out(AText);
  for (auto& c : out) c = LowCaseChar(c);
  return out;
}

Char UnicodeUpper(Char c) {
  if (c < 0x80) return UpCaseChar(c);
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<Char>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A alternates upper/lower, with two shifted runs.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : c - 1;
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return (c & 1) ? c - 1 : c;
  }
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return static_cast<Char>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<Char>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<Char>(c - 0x50);
  return c;
}

Char UnicodeLower(Char c) {
  if (c < 0x80) return LowCaseChar(c);
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<Char>(c + 0x20);
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F) {
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return (c & 1) ? c : c + 1;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return static_cast<Char>(c + 0x20);
  if (c >= 0x410 && c <= 0x42F) return static_cast<Char>(c + 0x20);
  if (c >= 0x400 && c <= 0x40F) return static_cast<Char>(c + 0x50);
  return c;
}

String AnsiUpperCase(StringView AText) {
  String out(AText);
  for (auto& c : out) c = UnicodeUpper(c);
  return out;
}

String AnsiLowerCase(StringView AText) {
  String out(AText);
  for (auto& c : out) c = UnicodeLower(c);
  return out;
}

namespace {
template <typename Fold>
int CompareFolded(StringView A, StringView B, Fold fold) {
  const std::size_t n = A.size() < B.size() ? A.size() : B.size();
  for (std::size_t i = 0; i < n; ++i) {
    const int a = fold(A[i]);
    const int b = fold(B[i]);
    if (a != b) return a - b;
  }
  if (A.size() == B.size()) return 0;
  return A.size() < B.size() ? -1 : 1;
}
}  // namespace

int CompareText(StringView A, StringView B) {
  return CompareFolded(A, B, UpCaseChar);
}
bool SameText(StringView A, StringView B) {
  return A.size() == B.size() && CompareText(A, B) == 0;
}
int AnsiCompareText(StringView A, StringView B) {
  return CompareFolded(A, B, UnicodeUpper);
}
bool AnsiSameText(StringView A, StringView B) {
  return A.size() == B.size() && AnsiCompareText(A, B) == 0;
}

String IntToStr(std::int64_t AValue) {
  const std::string s = std::to_string(AValue);
  return AsciiToString(s);
}

String UIntToStr(std::uint64_t AValue) {
  return AsciiToString(std::to_string(AValue));
}

String IntToHex(std::uint64_t AValue, int ADigits) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  String out;
  do {
    out.insert(out.begin(), kDigits[AValue & 0xF]);
    AValue >>= 4;
  } while (AValue != 0);
  while (static_cast<int>(out.size()) < ADigits) out.insert(out.begin(), u'0');
  return out;
}

namespace {
bool ParseInteger(StringView t, std::int64_t min, std::int64_t max, std::int64_t& v) {
  std::size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) {
    neg = t[i] == u'-';
    ++i;
  }
  unsigned base = 10;
  if (i < t.size() && t[i] == u'$') {
    base = 16;
    ++i;
  } else if (i + 1 < t.size() && t[i] == u'0' && (t[i + 1] == u'x' || t[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }
  if (i >= t.size()) return false;
  // Accumulate the magnitude unsigned; the negative limit is one larger than the positive.
  const std::uint64_t limit =
      neg ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
  std::uint64_t acc = 0;
  for (; i < t.size(); ++i) {
    const Char c = t[i];
    unsigned d;
    if (c >= u'0' && c <= u'9') {
      d = c - u'0';
    } else if (base == 16 && c >= u'a' && c <= u'f') {
      d = c - u'a' + 10;
    } else if (base == 16 && c >= u'A' && c <= u'F') {
      d = c - u'A' + 10;
    } else {
      return false;
    }
    if (acc > (limit - d) / base) return false;
    acc = acc * base + d;
  }
  if (neg) {
    v = acc == 0 ? 0 : static_cast<std::int64_t>(~(acc - 1));
  } else {
    v = static_cast<std::int64_t>(acc);
  }
  return true;
}

[[noreturn]] void RaiseNotInteger(StringView AText) {
  throw EConvertError(Format(u"'%s' is not a valid integer value", {String(AText)}));
}

// Kept out of Format: its text buffer would otherwise enlarge the frame of every Format call,
// and thread stacks are kept small.
[[gnu::noinline]] String FormatFloat(char AConversion, int APrecision, double AValue) {
  // snprintf honours LC_NUMERIC; normalise the decimal separator to "." afterwards.
  const char fmt[8] = {'%', '.', '*', AConversion, 0};
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, APrecision, AValue);
  String piece = AsciiToString(buf);
  for (auto& ch : piece)
    if (ch == u',') ch = u'.';
  return piece;
}

}  // namespace

bool TryStrToInt(StringView AText, std::int32_t& VValue) {
  std::int64_t v;
  if (!ParseInteger(AText, std::numeric_limits<std::int32_t>::min(),
                    std::numeric_limits<std::int32_t>::max(), v))
    return false;
  VValue = static_cast<std::int32_t>(v);
  return true;
}

bool TryStrToInt64(StringView AText, std::int64_t& VValue) {
  return ParseInteger(AText, std::numeric_limits<std::int64_t>::min(),
                      std::numeric_limits<std::int64_t>::max(), VValue);
}

std::int32_t StrToInt(StringView AText) {
  std::int32_t v;
  if (!TryStrToInt(AText, v)) RaiseNotInteger(AText);
  return v;
}

std::int64_t StrToInt64(StringView AText) {
  std::int64_t v;
  if (!TryStrToInt64(AText, v)) RaiseNotInteger(AText);
  return v;
}

std::int32_t StrToIntDef(StringView AText, std::int32_t ADefault) {
  std::int32_t v;
  return TryStrToInt(AText, v) ? v : ADefault;
}

std::int64_t StrToInt64Def(StringView AText, std::int64_t ADefault) {
  std::int64_t v;
  return TryStrToInt64(AText, v) ? v : ADefault;
}

String Format(StringView AFormat, std::initializer_list<FormatArgHelper> AArgs) {
  String out;
  out.reserve(AFormat.size() + 16);
  auto arg = AArgs.begin();
  std::size_t i = 0;
  while (i < AFormat.size()) {
    const Char c = AFormat[i];
    if (c != u'%') {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    if (i < AFormat.size() && AFormat[i] == u'%') {
      out.push_back(u'%');
      ++i;
      continue;
    }
    // Flags, width, precision.
    bool left = false, zero = false;
    while (i < AFormat.size() && (AFormat[i] == u'-' || AFormat[i] == u'0')) {
      (AFormat[i] == u'-' ? left : zero) = true;
      ++i;
    }
    int width = 0, prec = -1;
    while (i < AFormat.size() && AFormat[i] >= u'0' && AFormat[i] <= u'9')
      width = width * 10 + (AFormat[i++] - u'0');
    if (i < AFormat.size() && AFormat[i] == u'.') {
      ++i;
      prec = 0;
      while (i < AFormat.size() && AFormat[i] >= u'0' && AFormat[i] <= u'9')
        prec = prec * 10 + (AFormat[i++] - u'0');
    }
    if (i >= AFormat.size()) break;
    const Char conv = AFormat[i++];
    String piece;
    const FormatArg* a = arg != AArgs.end() ? &(arg++)->Value : nullptr;
    auto asInt = [&](std::int64_t& v) {
      if (!a) return false;
      if (auto p = std::get_if<std::int64_t>(a)) return v = *p, true;
      if (auto p = std::get_if<std::uint64_t>(a)) return v = static_cast<std::int64_t>(*p), true;
      return false;
    };
    switch (conv) {
      case u's':
        if (a) {
          if (auto p = std::get_if<String>(a)) {
            piece = *p;
          } else if (auto q = std::get_if<std::int64_t>(a)) {
            piece = IntToStr(*q);
          } else if (auto u = std::get_if<std::uint64_t>(a)) {
            piece = UIntToStr(*u);
          }
          if (prec >= 0 && static_cast<std::size_t>(prec) < piece.size()) {
            piece.resize(static_cast<std::size_t>(prec));
          }
        }
        zero = false;
        break;
      case u'd':
      case u'u': {
        std::int64_t v = 0;
        if (asInt(v)) {
          const bool isUnsigned = std::holds_alternative<std::uint64_t>(*a);
          const bool neg = !isUnsigned && v < 0;
          String digits = isUnsigned ? UIntToStr(static_cast<std::uint64_t>(v))
                                     : UIntToStr(neg ? 0 - static_cast<std::uint64_t>(v)
                                                     : static_cast<std::uint64_t>(v));
          while (prec > 0 && static_cast<int>(digits.size()) < prec) digits.insert(0, 1, u'0');
          piece = neg ? u"-" + digits : digits;
        }
        break;
      }
      case u'x':
      case u'X': {
        std::int64_t v = 0;
        if (asInt(v)) {
          piece = IntToHex(static_cast<std::uint64_t>(v), prec > 0 ? prec : 1);
          if (conv == u'x') piece = LowerCase(piece);
        }
        break;
      }
      case u'f':
      case u'e':
      case u'g': {
        double v = 0;
        bool have = false;
        if (a) {
          if (auto p = std::get_if<double>(a)) v = *p, have = true;
          std::int64_t iv;
          if (!have && asInt(iv)) v = static_cast<double>(iv), have = true;
        }
        if (have) {
          piece = FormatFloat(static_cast<char>(conv), prec < 0 ? 6 : prec, v);
        }
        break;
      }
      default:
        break;
    }
    if (static_cast<int>(piece.size()) < width) {
      const std::size_t pad = static_cast<std::size_t>(width) - piece.size();
      if (left) {
        piece.append(pad, u' ');
      } else if (zero && conv != u's') {
        const std::size_t at = (!piece.empty() && piece[0] == u'-') ? 1 : 0;
        piece.insert(at, pad, u'0');
      } else {
        piece.insert(0, pad, u' ');
      }
    }
    out += piece;
  }
  return out;
}

}  // namespace lanvex
