/*
 * Splits a URI string into protocol, user name, password, host, port, path, document, query and
 * fragment, and rebuilds it from those fields. SetURI clears every field and then fills them from
 * the text. GetFullURI requires protocol and host, joins the fields back and omits the port when
 * it is the scheme's default. The static helpers percent-encode with a per-part set of unsafe
 * characters and decode %XX and %uXXXX escapes through a text encoding, UTF-8 when none is given.
 */
#include "protocol/IdURI.h"

namespace lanvex {

namespace {

// Text after the first ADelim (removed from VText with the delimiter); empty when there is none.
String CutAfter(String& VText, Char ADelim) {
  const auto p = VText.find(ADelim);
  if (p == String::npos) return String();
  String LTail = VText.substr(p + 1);
  VText.erase(p);
  return LTail;
}

// Query and fragment off the end of VText.
void SplitQueryAndFragment(String& VText, String& VParams, String& VBookmark) {
  // When a query exists, the fragment is looked for only after the '?', so both come off the end
  // together.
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
  long LValue = 0;
  for (std::size_t i = AFirst; i < AFirst + ACount; ++i) {
    const int LDigit = HexValue(AText[i]);
    if (LDigit < 0) return -1;
    LValue = LValue * 16 + LDigit;
  }
  return LValue;
}

bool IsHighSurrogate(Char AChar) {
  return AChar >= 0xD800 && AChar <= 0xDBFF;
}
bool IsLowSurrogate(Char AChar) {
  return AChar >= 0xDC00 && AChar <= 0xDFFF;
}

String PercentEncode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding,
                     StringView AUnsafe) {
  static constexpr char16_t LKHex[] = u"0123456789ABCDEF";
  const IIdTextEncodingPtr LEncoding = AByteEncoding ? AByteEncoding : TextEncodingOfKind(ekUTF8);
  String LResult;
  LResult.reserve(ASrc.size());
  for (std::size_t i = 0; i < ASrc.size(); ++i) {
    const Char LC = ASrc[i];
    // Printable ASCII from '!' upward that is not in AUnsafe is copied. Space, control characters,
    // non-ASCII and unsafe characters are encoded.
    if (LC > 32 && LC < 128 && AUnsafe.find(LC) == StringView::npos) {
      LResult += LC;
      continue;
    }
    int LCount = 1;
    // A valid surrogate pair is handed to the encoding as one character, so its bytes come from
    // the whole code point. A lone surrogate goes alone.
    if (IsHighSurrogate(LC) && i + 1 < ASrc.size() && IsLowSurrogate(ASrc[i + 1])) LCount = 2;
    // Each byte becomes %HH in upper-case hex. With UTF-8 a space gives "%20" and "é" gives
    // "%C3%A9".
    for (const std::uint8_t LByte : LEncoding->GetBytes(ASrc.data() + i, LCount)) {
      LResult += u'%';
      LResult += LKHex[LByte >> 4];
      LResult += LKHex[LByte & 0xF];
    }
    i += static_cast<std::size_t>(LCount - 1);
  }
  return LResult;
}

// The two sets differ only by '+', which a query keeps literally and a path encodes as "%2B".
constexpr StringView Id_ParamsUnsafe = u"*<>#%\"{}|\\^[]`";
constexpr StringView Id_PathUnsafe = u"*<>#%\"{}|\\^[]`+";

bool IsDefaultPort(const String& AProtocol, const String& APort) {
  // The protocol is compared case-insensitively, but the port must match the text exactly, so
  // "080" is kept.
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
  const auto LColon = APath.find(u':');
  if (LColon != String::npos) {
    i = LColon + 1;
    const StringView LAfter = StringView(APath).substr(i, 2);
    if (LAfter == u"//" || LAfter == u"\\\\") i += 2;
  }
  for (; i < APath.size() && APath[i] != u'#' && APath[i] != u'?'; ++i) {
    if (APath[i] == u'\\') APath[i] = u'/';
  }
}

void TIdURI::SetURI(const String& AValue) {
  FURI = AValue;
  NormalizePath(FURI);
  String _ = FURI;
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

  const auto LSchemeEnd = _.find(u"://");
  if (LSchemeEnd != String::npos) {
    FProtocol = _.substr(0, LSchemeEnd);
    _.erase(0, LSchemeEnd + 3);
    // Query and fragment come off before the authority is cut, so a '/' inside them is not taken
    // for the path.
    SplitQueryAndFragment(_, FParams, FBookmark);
    String LAuthority = _;
    const auto LSlash = _.find(u'/');
    if (LSlash == String::npos) {
      _.clear();
    } else {
      LAuthority = _.substr(0, LSlash);
      _.erase(0, LSlash + 1);
    }
    // The last '@' ends the user info, so an earlier '@' stays in the user name or password.
    const auto LAt = LAuthority.rfind(u'@');
    if (LAt != String::npos) {
      String LUserInfo = LAuthority.substr(0, LAt);
      LAuthority.erase(0, LAt + 1);
      // The password is whatever follows the first ':' of the user info, and it is dropped when
      // there is no user name.
      FPassword = CutAfter(LUserInfo, u':');
      FUserName = LUserInfo;
      if (FUserName.empty()) FPassword.clear();
    }
    String LPortText;
    const auto LOpen = LAuthority.find(u'[');
    const auto LClose = LOpen == String::npos ? String::npos : LAuthority.find(u']', LOpen + 1);
    // A bracketed host is taken as IPv6, and the port is looked for only after ']', so the colons
    // inside the address are not read as a port.
    if (LClose != String::npos) {
      FHost = LAuthority.substr(LOpen + 1, LClose - LOpen - 1);
      FIPVersion = Id_IPv6;
      const auto LPortColon = LAuthority.find(u':', LClose + 1);
      if (LPortColon != String::npos) LPortText = LAuthority.substr(LPortColon + 1);
    } else {
      LPortText = CutAfter(LAuthority, u':');
      FHost = LAuthority;
    }
    FPort = LPortText;
    // The path keeps a leading and a trailing '/', and the document is the part after the last
    // '/'. With no '/', the path is just "/".
    const auto LLastSlash = _.rfind(u'/');
    if (LLastSlash != String::npos) {
      Fpath = u"/" + _.substr(0, LLastSlash + 1);
      _.erase(0, LLastSlash + 1);
    } else {
      Fpath = u"/";
    }
  } else {
    // Without "://" there is no authority. The text up to and including the last '/' is the path,
    // with no '/' added, and the rest is the document.
    SplitQueryAndFragment(_, FParams, FBookmark);
    const auto LLastSlash = _.rfind(u'/');
    if (LLastSlash != String::npos) {
      Fpath = _.substr(0, LLastSlash + 1);
      _.erase(0, LLastSlash + 1);
    }
  }
  FDocument = _;
}

String TIdURI::URI() {
  // FURI keeps the form with user info and fragment, while the returned string has neither. Both
  // calls raise EIdURIException when protocol or host is empty.
  FURI = GetFullURI(ofAuthInfo | ofBookmark);
  return GetFullURI(0);
}

String TIdURI::GetFullURI(TIdURIOptionalFieldsSet AOptionalFields) const {
  if (FProtocol.empty()) TossAs<EIdURIException>(u"Protocol field is empty");
  if (FHost.empty()) TossAs<EIdURIException>(u"Host field is empty");
  String LResult = FProtocol + u"://";
  if ((AOptionalFields & ofAuthInfo) && !FUserName.empty()) {
    LResult += FUserName;
    if (!FPassword.empty()) LResult += u":" + FPassword;
    LResult += u"@";
  }
  LResult += FIPVersion == Id_IPv6 ? u"[" + FHost + u"]" : FHost;
  if (!FPort.empty() && !IsDefaultPort(FProtocol, FPort)) LResult += u":" + FPort;
  LResult += GetPathAndParams();
  if ((AOptionalFields & ofBookmark) && !FBookmark.empty()) LResult += u"#" + FBookmark;
  return LResult;
}

String TIdURI::GetPathAndParams() const {
  String LResult = Fpath + FDocument;
  if (!FParams.empty()) LResult += u"?" + FParams;
  return LResult;
}

// Escapes become bytes first and the whole byte string is decoded at once, so "%C3%A9" decodes as
// one UTF-8 character.
String TIdURI::URLDecode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding) {
  const IIdTextEncodingPtr LEncoding = AByteEncoding ? AByteEncoding : TextEncodingOfKind(ekUTF8);
  TIdBytes LBytes;
  LBytes.reserve(ASrc.size());
  std::size_t i = 0;
  while (i < ASrc.size()) {
    const Char LC = ASrc[i];
    if (LC != u'%') {
      LBytes.push_back(static_cast<std::uint8_t>(LC & 0xFF));
      ++i;
    } else if (i + 1 < ASrc.size() && (ASrc[i + 1] == u'u' || ASrc[i + 1] == u'U')) {
      const long LCode = HexAt(ASrc, i + 2, 4);
      if (LCode >= 0) {
        const Char LUnit = static_cast<Char>(LCode);
        const TIdBytes LEncoded = LEncoding->GetBytes(&LUnit, 1);
        LBytes.insert(LBytes.end(), LEncoded.begin(), LEncoded.end());
      }
      // Six characters are skipped even when the four digits are invalid or missing, and the
      // escape then yields nothing.
      i += 6;
    } else {
      const long LCode = HexAt(ASrc, i + 1, 2);
      if (LCode >= 0) LBytes.push_back(static_cast<std::uint8_t>(LCode));
      // A bad %XX escape is dropped together with the two characters after '%'.
      i += 3;
    }
  }
  return LEncoding->GetString(LBytes);
}

String TIdURI::ParamsEncode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding) {
  return PercentEncode(ASrc, AByteEncoding, Id_ParamsUnsafe);
}

String TIdURI::PathEncode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding) {
  return PercentEncode(ASrc, AByteEncoding, Id_PathUnsafe);
}

// Path, document and query are encoded separately, each with its own unsafe set. The string is
// rebuilt with URI(), which needs a protocol and host and leaves out user info and fragment.
String TIdURI::URLEncode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding) {
  TIdURI LURI(ASrc);
  LURI.SetPath(PathEncode(LURI.Path(), AByteEncoding));
  LURI.SetDocument(PathEncode(LURI.Document(), AByteEncoding));
  LURI.SetParams(ParamsEncode(LURI.Params(), AByteEncoding));
  return LURI.URI();
}

}  // namespace lanvex
