#include "protocol/IdURI.h"

namespace lanvex {

namespace {

// Text after the first ADelim (removed from VText with the delimiter); empty when there is none.
String CutAfter(String& VText, Char ADelim) {
  const auto p = VText.find(ADelim);
  if (p == String::npos) return String();
  String Tail = VText.substr(p + 1);
  VText.erase(p);
  return Tail;
}

// Query and fragment off the end of VText.
void SplitQueryAndFragment(String& VText, String& VParams, String& VBookmark) {
  if (VText.find(u'?') != String::npos) {
    VParams = CutAfter(VText, u'?');
    VBookmark = CutAfter(VParams, u'#');
  } else {
    VBookmark = CutAfter(VText, u'#');
  }
}

int HexValue(Char AChar) {
  if (AChar >= u'0' && AChar <= u'9') return AChar - u'0';
  if (AChar >= u'a' && AChar <= u'f') return AChar - u'a' + 10;
  if (AChar >= u'A' && AChar <= u'F') return AChar - u'A' + 10;
  return -1;
}

// AFirst..AFirst+ACount-1 as a hexadecimal number; -1 when any of them is missing or no digit.
long HexAt(const String& AText, std::size_t AFirst, std::size_t ACount) {
  if (AFirst + ACount > AText.size()) return -1;
  long Value = 0;
  for (std::size_t i = AFirst; i < AFirst + ACount; ++i) {
    const int Digit = HexValue(AText[i]);
    if (Digit < 0) return -1;
    Value = Value * 16 + Digit;
  }
  return Value;
}

bool IsHighSurrogate(Char AChar) {
  return AChar >= 0xD800 && AChar <= 0xDBFF;
}
bool IsLowSurrogate(Char AChar) {
  return AChar >= 0xDC00 && AChar <= 0xDFFF;
}

String PercentEncode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding,
                     StringView AUnsafe) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  const IIdTextEncodingPtr Encoding = AByteEncoding ? AByteEncoding : TextEncodingOfKind(ekUTF8);
  String Result;
  Result.reserve(ASrc.size());
  for (std::size_t i = 0; i < ASrc.size(); ++i) {
    const Char C = ASrc[i];
    if (C > 32 && C < 128 && AUnsafe.find(C) == StringView::npos) {
      Result += C;
      continue;
    }
    int Count = 1;
    if (IsHighSurrogate(C) && i + 1 < ASrc.size() && IsLowSurrogate(ASrc[i + 1])) Count = 2;
    for (const std::uint8_t Byte : Encoding->GetBytes(ASrc.data() + i, Count)) {
      Result += u'%';
      Result += kHex[Byte >> 4];
      Result += kHex[Byte & 0xF];
    }
    i += static_cast<std::size_t>(Count - 1);
  }
  return Result;
}

constexpr StringView kParamsUnsafe = u"*<>#%\"{}|\\^[]`";
constexpr StringView kPathUnsafe = u"*<>#%\"{}|\\^[]`+";

bool IsDefaultPort(const String& AProtocol, const String& APort) {
  return (SameText(AProtocol, u"http") && APort == u"80") ||
         (SameText(AProtocol, u"https") && APort == u"443") ||
         (SameText(AProtocol, u"ftp") && APort == u"21");
}

}  // namespace

TIdURI::TIdURI(const String& AURI) {
  if (!AURI.empty()) SetURI(AURI);
}

void TIdURI::NormalizePath(String& APath) {
  std::size_t i = 0;
  const auto Colon = APath.find(u':');
  if (Colon != String::npos) {
    i = Colon + 1;
    const StringView After = StringView(APath).substr(i, 2);
    if (After == u"//" || After == u"\\\\") i += 2;
  }
  for (; i < APath.size() && APath[i] != u'#' && APath[i] != u'?'; ++i) {
    if (APath[i] == u'\\') APath[i] = u'/';
  }
}

void TIdURI::SetURI(const String& AValue) {
  FURI = AValue;
  NormalizePath(FURI);
  String L = FURI;
  FDocument.clear();
  FProtocol.clear();
  FPort.clear();
  Fpath.clear();
  FHost.clear();
  FBookmark.clear();
  FUserName.clear();
  FPassword.clear();
  FParams.clear();
  FIPVersion = Id_IPv4;

  const auto SchemeEnd = L.find(u"://");
  if (SchemeEnd != String::npos) {
    FProtocol = L.substr(0, SchemeEnd);
    L.erase(0, SchemeEnd + 3);
    SplitQueryAndFragment(L, FParams, FBookmark);
    String Authority = L;
    const auto Slash = L.find(u'/');
    if (Slash == String::npos) {
      L.clear();
    } else {
      Authority = L.substr(0, Slash);
      L.erase(0, Slash + 1);
    }
    const auto At = Authority.rfind(u'@');
    if (At != String::npos) {
      String UserInfo = Authority.substr(0, At);
      Authority.erase(0, At + 1);
      FPassword = CutAfter(UserInfo, u':');
      FUserName = UserInfo;
      if (FUserName.empty()) FPassword.clear();
    }
    String PortText;
    const auto Open = Authority.find(u'[');
    const auto Close = Open == String::npos ? String::npos : Authority.find(u']', Open + 1);
    if (Close != String::npos) {
      FHost = Authority.substr(Open + 1, Close - Open - 1);
      FIPVersion = Id_IPv6;
      const auto PortColon = Authority.find(u':', Close + 1);
      if (PortColon != String::npos) PortText = Authority.substr(PortColon + 1);
    } else {
      PortText = CutAfter(Authority, u':');
      FHost = Authority;
    }
    FPort = PortText;
    const auto LastSlash = L.rfind(u'/');
    if (LastSlash != String::npos) {
      Fpath = u"/" + L.substr(0, LastSlash + 1);
      L.erase(0, LastSlash + 1);
    } else {
      Fpath = u"/";
    }
  } else {
    SplitQueryAndFragment(L, FParams, FBookmark);
    const auto LastSlash = L.rfind(u'/');
    if (LastSlash != String::npos) {
      Fpath = L.substr(0, LastSlash + 1);
      L.erase(0, LastSlash + 1);
    }
  }
  FDocument = L;
}

String TIdURI::URI() {
  FURI = GetFullURI(ofAuthInfo | ofBookmark);
  return GetFullURI(0);
}

String TIdURI::GetFullURI(TIdURIOptionalFieldsSet AOptionalFields) const {
  if (FProtocol.empty()) TossAs<EIdURIException>(u"Protocol field is empty");
  if (FHost.empty()) TossAs<EIdURIException>(u"Host field is empty");
  String Result = FProtocol + u"://";
  if ((AOptionalFields & ofAuthInfo) && !FUserName.empty()) {
    Result += FUserName;
    if (!FPassword.empty()) Result += u":" + FPassword;
    Result += u"@";
  }
  Result += FIPVersion == Id_IPv6 ? u"[" + FHost + u"]" : FHost;
  if (!FPort.empty() && !IsDefaultPort(FProtocol, FPort)) Result += u":" + FPort;
  Result += GetPathAndParams();
  if ((AOptionalFields & ofBookmark) && !FBookmark.empty()) Result += u"#" + FBookmark;
  return Result;
}

String TIdURI::GetPathAndParams() const {
  String Result = Fpath + FDocument;
  if (!FParams.empty()) Result += u"?" + FParams;
  return Result;
}

String TIdURI::URLDecode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding) {
  const IIdTextEncodingPtr Encoding = AByteEncoding ? AByteEncoding : TextEncodingOfKind(ekUTF8);
  TIdBytes Bytes;
  Bytes.reserve(ASrc.size());
  std::size_t i = 0;
  while (i < ASrc.size()) {
    const Char C = ASrc[i];
    if (C != u'%') {
      Bytes.push_back(static_cast<std::uint8_t>(C & 0xFF));
      ++i;
    } else if (i + 1 < ASrc.size() && (ASrc[i + 1] == u'u' || ASrc[i + 1] == u'U')) {
      const long Code = HexAt(ASrc, i + 2, 4);
      if (Code >= 0) {
        const Char Unit = static_cast<Char>(Code);
        const TIdBytes Encoded = Encoding->GetBytes(&Unit, 1);
        Bytes.insert(Bytes.end(), Encoded.begin(), Encoded.end());
      }
      i += 6;
    } else {
      const long Code = HexAt(ASrc, i + 1, 2);
      if (Code >= 0) Bytes.push_back(static_cast<std::uint8_t>(Code));
      i += 3;
    }
  }
  return Encoding->GetString(Bytes);
}

String TIdURI::ParamsEncode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding) {
  return PercentEncode(ASrc, AByteEncoding, kParamsUnsafe);
}

String TIdURI::PathEncode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding) {
  return PercentEncode(ASrc, AByteEncoding, kPathUnsafe);
}

String TIdURI::URLEncode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding) {
  TIdURI LURI(ASrc);
  LURI.SetPath(PathEncode(LURI.Path(), AByteEncoding));
  LURI.SetDocument(PathEncode(LURI.Document(), AByteEncoding));
  LURI.SetParams(ParamsEncode(LURI.Params(), AByteEncoding));
  return LURI.URI();
}

}  // namespace lanvex
