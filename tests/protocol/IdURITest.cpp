/*
 * Tests URI parsing into protocol, user name, password, host, port, path, document, params and
 * bookmark. It also tests composing a URI from those parts, path normalisation, and
 * percent-decoding and encoding. Parsing takes any input without throwing. Composing throws
 * EIdURIException when the protocol or host is missing. Decoding and encoding take an optional
 * encoding, and the cases show UTF-8 is used when it is null.
 */
#include "protocol/IdURI.h"

#include <gtest/gtest.h>

namespace lanvex {
namespace {

// One expected value per parsed field, where an empty string means the field is empty.
struct ParseCase {
  const char16_t* Text;
  const char16_t* Protocol;
  const char16_t* UserName;
  const char16_t* Password;
  const char16_t* Host;
  const char16_t* Port;
  const char16_t* Path;
  const char16_t* Document;
  const char16_t* Params;
  const char16_t* Bookmark;
  TIdIPVersion IPVersion;
};

TEST(IdURI, ParsesIntoParts) {
  const ParseCase LCases[] = {
      {u"http://host1:8080/a/b/c.html?x=1#frag", u"http", u"", u"", u"host1", u"8080", u"/a/b/",
       u"c.html", u"x=1", u"frag", Id_IPv4},
      {u"http://me:se:cret@host/p?q#f", u"http", u"me", u"se:cret", u"host", u"", u"/", u"p", u"q",
       u"f", Id_IPv4},
      {u"ftp://:pw@a@host", u"ftp", u"", u"", u"host", u"", u"/", u"", u"", u"", Id_IPv4},
      {u"http://[::1]:81/", u"http", u"", u"", u"::1", u"81", u"/", u"", u"", u"", Id_IPv6},
      {u"http://host?q#f", u"http", u"", u"", u"host", u"", u"/", u"", u"q", u"f", Id_IPv4},
      {u"/dir/file name.htm", u"", u"", u"", u"", u"", u"/dir/", u"file name.htm", u"", u"",
       Id_IPv4},
      {u"index.html", u"", u"", u"", u"", u"", u"", u"index.html", u"", u"", Id_IPv4},
      {u"\\dir\\file.htm?a\\b", u"", u"", u"", u"", u"", u"/dir/", u"file.htm", u"a\\b", u"",
       Id_IPv4},
      {u"/a/b?x=/y/z#q", u"", u"", u"", u"", u"", u"/a/", u"b", u"x=/y/z", u"q", Id_IPv4},
  };
  // User info is split at its first ":", so the password "se:cret" keeps its second colon. A
  // bracketed host loses its brackets and sets Id_IPv6. A host with no path gets "/". Backslashes
  // become "/" in the path but stay in params, and a "/" after "?" stays in params.
  for (const auto& LC : LCases) {
    SCOPED_TRACE(StringToUtf8(LC.Text));
    TIdURI LUri(LC.Text);
    EXPECT_EQ(LUri.Protocol(), LC.Protocol);
    EXPECT_EQ(LUri.Username(), LC.UserName);
    EXPECT_EQ(LUri.Password(), LC.Password);
    EXPECT_EQ(LUri.Host(), LC.Host);
    EXPECT_EQ(LUri.Port(), LC.Port);
    EXPECT_EQ(LUri.Path(), LC.Path);
    EXPECT_EQ(LUri.Document(), LC.Document);
    EXPECT_EQ(LUri.Params(), LC.Params);
    EXPECT_EQ(LUri.Bookmark(), LC.Bookmark);
    EXPECT_EQ(LUri.IPVersion(), LC.IPVersion);
  }
}

TEST(IdURI, ComposesWithoutDefaultPorts) {
  TIdURI LUri(u"http://user:pw@host1:8080/a/c.html?x=1#frag");
  // URI() leaves out user, password and bookmark. GetFullURI includes them all by default, and
  // with ofBookmark only the bookmark is added.
  EXPECT_EQ(LUri.URI(), u"http://host1:8080/a/c.html?x=1");
  EXPECT_EQ(LUri.GetFullURI(), u"http://user:pw@host1:8080/a/c.html?x=1#frag");
  EXPECT_EQ(LUri.GetFullURI(ofBookmark), u"http://host1:8080/a/c.html?x=1#frag");

  const struct {
    const char16_t* In;
    const char16_t* Out;
  } LCases[] = {
      {u"http://h:80/", u"http://h/"},
      {u"HTTP://h:80/", u"HTTP://h/"},
      {u"https://h:443/x", u"https://h/x"},
      {u"https://h:80/x", u"https://h:80/x"},
      {u"ftp://h:21/", u"ftp://h/"},
      {u"gopher://h:80/", u"gopher://h:80/"},
      {u"http://[::1]:81/", u"http://[::1]:81/"},
  };
  // The port is dropped only when it is the default for the protocol, which is compared ignoring
  // case. That is 80 for http, 443 for https and 21 for ftp, while gopher keeps 80. IPv6 hosts are
  // bracketed again.
  for (const auto& LC : LCases) EXPECT_EQ(TIdURI(LC.In).URI(), LC.Out) << StringToUtf8(LC.In);

  auto LExpectComposeError = [](TIdURI& AURI, const char16_t* AMessage) {
    try {
      AURI.URI();
      ADD_FAILURE() << "no exception";
    } catch (const EIdURIException& E) {
      EXPECT_EQ(E.Message(), AMessage);
    }
  };
  TIdURI LRelative(u"/only/path");
  // The protocol is checked before the host, so a relative URI fails on the protocol first.
  LExpectComposeError(LRelative, u"Protocol field is empty");
  LRelative.SetProtocol(u"http");
  LExpectComposeError(LRelative, u"Host field is empty");
}

TEST(IdURI, NormalizePathTurnsBackslashesUntilQueryOrFragment) {
  const struct {
    const char16_t* In;
    const char16_t* Out;
  } LCases[] = {
      {u"\\dir\\file.htm", u"/dir/file.htm"},
      {u"\\a?b\\c", u"/a?b\\c"},
      {u"\\a#b\\c", u"/a#b\\c"},
      {u"http://h\\x\\y", u"http://h/x/y"},
      {u"file:\\\\srv\\share", u"file:\\\\srv/share"},
      {u"", u""},
  };
  // Backslashes become "/" only before the first "?" or "#". The two backslashes right after
  // "file:" are kept.
  for (const auto& LC : LCases) {
    String LPath = LC.In;
    TIdURI::NormalizePath(LPath);
    EXPECT_EQ(LPath, LC.Out) << StringToUtf8(LC.In);
  }
}

TEST(IdURI, URLDecodeHandlesValidTruncatedAndInvalidEscapes) {
  const auto LUtF8 = TextEncodingOfKind(ekUTF8);
  const auto LAscii = TextEncodingOfKind(ekASCII);
  const auto LWin1251 = TextEncodingOfCodePage(1251);
  const struct {
    const char16_t* In;
    IIdTextEncodingPtr Encoding;
    const char16_t* Out;
  } LCases[] = {
      {u"a%20b", nullptr, u"a b"},
      {u"a+b", nullptr, u"a+b"},
      {u"%C3%A9", nullptr, u"\u00E9"},
      {u"%c3%a9", LUtF8, u"\u00E9"},
      {u"%u00e9", nullptr, u"\u00E9"},
      {u"%U0416x", LUtF8, u"\u0416x"},
      {u"%zz1", nullptr, u"1"},
      {u"100%", nullptr, u"100"},
      {u"100%4", nullptr, u"100"},
      {u"%u12", nullptr, u""},
      {u"a%u12zzb", nullptr, u"ab"},
      {u"%%41", nullptr, u"1"},
      {u"%C3", LUtF8, u"\uFFFD"},
      {u"%FF%41", LUtF8, u"\uFFFDA"},
      {u"%41%42", LAscii, u"AB"},
      {u"%E9", LAscii, u"\uFFFD"},
      {u"%u00e9", LAscii, u"?"},
      {u"%C0%E1%E2", LWin1251, u"\u0410\u0431\u0432"},
      {u"%u0416", LWin1251, u"\u0416"},
      {u"%C3%A9", LWin1251, u"\u0413\u00A9"},
      // Characters above 255 are cut to their low byte.
      {u"\u0141", TextEncodingOfKind(ek8Bit), u"A"},
  };
  // "+" is left alone. %XX bytes are gathered and decoded with the encoding, and %uXXXX gives one
  // UTF-16 unit. A bad or cut-short escape is dropped together with the characters it consumed.
  // For example "%%41" reads "%%4" as bad and leaves "1", and "a%u12zzb" drops "%u12zz". Bytes
  // invalid for the encoding give U+FFFD, and a %u character ASCII cannot hold gives "?".
  for (const auto& LC : LCases) {
    EXPECT_EQ(TIdURI::URLDecode(LC.In, LC.Encoding), LC.Out) << StringToUtf8(LC.In);
  }
}

TEST(IdURI, URLDecodeOfEveryTruncationNeverFails) {
  const String LFull = u"/p%C3%A9th%u0416%41?x=%zz%";
  for (std::size_t n = 0; n <= LFull.size(); ++n) {
    // Every prefix of the string decodes without throwing, and the result is never longer than the
    // input.
    const String LDecoded = TIdURI::URLDecode(LFull.substr(0, n));
    EXPECT_LE(LDecoded.size(), n);
  }
}

TEST(IdURI, EncodesPathsAndParams) {
  const auto LWin1251 = TextEncodingOfCodePage(1251);
  // The default is UTF-8 bytes. "+" is encoded in a path but not in params. The delimiters
  // "&=/?:@;,~" are kept, a tab is encoded but DEL is not, and a surrogate pair becomes one
  // four-byte sequence. Under code page 1251 a character is one byte.
  EXPECT_EQ(TIdURI::ParamsEncode(u"a b&c=\u00E4"), u"a%20b&c=%C3%A4");
  EXPECT_EQ(TIdURI::PathEncode(u"a+b"), u"a%2Bb");
  EXPECT_EQ(TIdURI::ParamsEncode(u"a+b"), u"a+b");
  EXPECT_EQ(TIdURI::ParamsEncode(u"*<>#%\"{}|\\^[]`"),
            u"%2A%3C%3E%23%25%22%7B%7D%7C%5C%5E%5B%5D%60");
  EXPECT_EQ(TIdURI::ParamsEncode(u"&=/?:@;,~"), u"&=/?:@;,~");
  EXPECT_EQ(TIdURI::ParamsEncode(u"\t\x7F"), u"%09\x7F");
  EXPECT_EQ(TIdURI::ParamsEncode(u"\U0001F600"), u"%F0%9F%98%80");
  EXPECT_EQ(TIdURI::PathEncode(u"\u0416", LWin1251), u"%C6");
  // A lone surrogate is encoded on its own.
  const String LLone(1, static_cast<Char>(0xD83D));
  // The lone surrogate becomes the UTF-8 bytes of U+FFFD.
  EXPECT_EQ(TIdURI::PathEncode(LLone + u"x"), u"%EF%BF%BDx");

  for (const String LText : {u"a b&c=\u00E4", u"\U0001F600 %+", u"\u0416\u0436"}) {
    // PathEncode followed by URLDecode gives back the text, including "+" and "%".
    EXPECT_EQ(TIdURI::URLDecode(TIdURI::PathEncode(LText)), LText);
  }
  // Path and params are encoded separately, and the bookmark is dropped.
  EXPECT_EQ(TIdURI::URLEncode(u"http://h/a b/c d.htm?x=\u00E9 1#f"),
            u"http://h/a%20b/c%20d.htm?x=%C3%A9%201");
}

TEST(IdURI, MalformedInputParsesWithoutFailing) {
  for (const char16_t* LText :
       {u"://", u"http://", u"http://@", u"http://[", u"http://]", u"http://[::1", u"http://h:",
        u"http://h:/", u"?", u"#", u"?#", u"http://u@[]:/?#", u":::::", u"\\\\\\", u"a://b://c",
        u"http://[1]x:2"}) {
    TIdURI LUri(LText);
    EXPECT_NO_THROW(LUri.GetPathAndParams()) << StringToUtf8(LText);
  }
  // Host is the text inside the brackets, and the port is read after the following colon. The "x"
  // between them is not kept.
  TIdURI LBracketed(u"http://[1]x:2/");
  EXPECT_EQ(LBracketed.Host(), u"1");
  EXPECT_EQ(LBracketed.Port(), u"2");
}

}  // namespace
}  // namespace lanvex
