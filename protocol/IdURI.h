// A URI split into its parts and put back together, and the percent coding of paths and query
// text. Parsing and the coders never raise; composing raises EIdURIException when the scheme or
// host is missing. Objects are short-lived and used by one thread; the class operations keep no
// state.
#pragma once

#include <cstdint>

#include "base/IdExceptionCore.h"
#include "base/IdGlobal.h"

namespace lanvex {

LANVEX_EXCEPTION(EIdURIException, EIdException, u"");

enum TIdURIOptionalFields { ofAuthInfo = 1, ofBookmark = 2 };
// A set of TIdURIOptionalFields flags.
using TIdURIOptionalFieldsSet = std::uint8_t;

class TIdURI {
 public:
  explicit TIdURI(const String& AURI = String());

  // Reading stores the composition with user information and fragment in FURI and returns the
  // one without them; raises when Protocol or Host is empty.
  String URI();
  void SetURI(const String& AValue);

  String GetFullURI(TIdURIOptionalFieldsSet AOptionalFields = ofAuthInfo | ofBookmark) const;
  // Path + Document, then "?" + Params when there are any.
  String GetPathAndParams() const;

  // Backslashes become "/" from after the scheme up to the first "?" or "#".
  static void NormalizePath(String& APath);
  // Percent-decoding into bytes, then text through AByteEncoding (UTF-8 when null). Malformed
  // escapes are dropped; "+" stays "+".
  static String URLDecode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  static String ParamsEncode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  static String PathEncode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  // Parses ASrc, encodes its path, document and query; raises like URI().
  static String URLEncode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding = nullptr);

  const String& Document() const { return FDocument; }
  void SetDocument(const String& AValue) { FDocument = AValue; }
  const String& Protocol() const { return FProtocol; }
  void SetProtocol(const String& AValue) { FProtocol = AValue; }
  const String& Port() const { return FPort; }
  void SetPort(const String& AValue) { FPort = AValue; }
  const String& Path() const { return Fpath; }
  void SetPath(const String& AValue) { Fpath = AValue; }
  const String& Host() const { return FHost; }
  void SetHost(const String& AValue) { FHost = AValue; }
  const String& Bookmark() const { return FBookmark; }
  void SetBookmark(const String& AValue) { FBookmark = AValue; }
  const String& Username() const { return FUserName; }
  void SetUsername(const String& AValue) { FUserName = AValue; }
  const String& Password() const { return FPassword; }
  void SetPassword(const String& AValue) { FPassword = AValue; }
  const String& Params() const { return FParams; }
  void SetParams(const String& AValue) { FParams = AValue; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }

 private:
  String FDocument;
  String FProtocol;
  String FURI;
  String FPort;
  String Fpath;
  String FHost;
  String FBookmark;
  String FUserName;
  String FPassword;
  String FParams;
  TIdIPVersion FIPVersion = Id_IPv4;
};

}  // namespace lanvex
