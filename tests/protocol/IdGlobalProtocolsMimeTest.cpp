/*
 * Tests the table that maps file extensions to MIME types. It covers lookups against the built-in
 * list, adding entries with and without exceptions, replacing the contents from name=value lines,
 * and overlaying a mime.types-format file. Every test but the last turns the OS file off or points
 * it at a known file, so results do not depend on the machine. The table fills lazily: Count() is
 * 0 after construction and becomes 372 once the first lookup has run. The helper class writes the
 * overlay file and deletes it when destroyed.
 */
#include "protocol/IdGlobalProtocolsMime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace lanvex {
namespace {

// A mime.types-format file that lives as long as the object.
class TempMimeTypes {
 public:
  // mkstemp rewrites the XXXXXX in the writable array to a unique name and creates the file. The
  // descriptor is closed at once because the content is written again through an ofstream opened
  // by name.
  explicit TempMimeTypes(const std::string& AContent) {
    char LName[] = "/tmp/lanvex-mime-XXXXXX";
    const int LFd = ::mkstemp(LName);
    EXPECT_GE(LFd, 0);
    if (LFd >= 0) ::close(LFd);
    FPath = LName;
    std::ofstream(FPath) << AContent;
  }
  // The file is removed when the object leaves scope, so it is gone even when an expectation in
  // the test fails.
  ~TempMimeTypes() { std::remove(FPath.c_str()); }
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

TEST(IdGlobalProtocolsMime, BuiltInListLookups) {
  TIdMimeTable LTable(false);
  LTable.SetLoadTypesFromOS(false);
  // Nothing is loaded yet. The first GetFileMIMEType call below fills the table from the built-in
  // list.
  EXPECT_EQ(LTable.Count(), 0);
  const struct {
    const char16_t* File;
    const char16_t* Type;
  } LCases[] = {
      {u"index.HTML", u"text/html"},
      {u"/srv/a.b/archive", u"application/octet-stream"},
      {u"archive", u"application/octet-stream"},
      {u"x.unknownext", u"application/octet-stream"},
      {u"a.png", u"image/x-png"},
      {u"a.mp3", u"audio/x-mpg"},
      {u"a.m3u", u"audio/mpegurl"},
      {u"a.rm", u"audio/x-pn-realaudio"},
      {u"a.cpt", u"image/x-corelphotopaint"},
      {u"a.xbm", u"image/xbm"},
      {u"a.asf", u"video/x-ms-asf"},
      {u"a.pkg", u"vnd.apple.installer+xml"},
      {u"a.nml", u"animation/narrative"},
      {u"a.shtml", u"server-parsed-html"},
      {u"x.tar.gz", u"application/x-gzip"},
      {u"C++", u"application/octet-stream"},
      {u"a.c++", u"text/x-c++src"},
  };
  // Lookup goes by the text after the last dot, ignoring case. A dot only in a directory name, or
  // no dot at all, gives the octet-stream default. "x.tar.gz" matches on ".gz" alone. "C++" has no
  // dot, so it gets the default even though ".c++" is known.
  for (const auto& LC : LCases)
    EXPECT_EQ(LTable.GetFileMIMEType(LC.File), LC.Type) << StringToUtf8(LC.File);
  EXPECT_EQ(LTable.Count(), 372);
  // Reverse lookup ignores case and returns the extension with its dot. When several extensions
  // share a type, the first in table order wins, giving ".htm" and ".mp4" here. An unknown type
  // gives an empty string.
  EXPECT_EQ(LTable.GetDefaultFileExt(u"TEXT/HTML"), u".htm");
  EXPECT_EQ(LTable.GetDefaultFileExt(u"video/mpeg"), u".mp4");
  EXPECT_EQ(LTable.GetDefaultFileExt(u"no/such"), u"");

  TStringList LSaved;
  LTable.SaveToStrings(LSaved);
  ASSERT_EQ(LSaved.Count(), 372);
  // SaveToStrings writes ".ext=type" lines in table order, so the first and last built-in entries
  // can be checked by index.
  EXPECT_EQ(LSaved.Get(0), u".nml=animation/narrative");
  EXPECT_EQ(LSaved.Get(371), u".mht=message/rfc822");
}

TEST(IdGlobalProtocolsMime, AddMimeTypeRaisesOnlyWhenAsked) {
  TIdMimeTable LTable(true);
  LTable.SetLoadTypesFromOS(false);
  // With true as the third argument, AddMimeType throws EIdException for a duplicate extension, an
  // empty extension or an empty type. The lambda fails the test if nothing is thrown.
  auto LExpectRaise = [&LTable](const char16_t* AExt, const char16_t* AType,
                                const char16_t* AMessage) {
    try {
      LTable.AddMimeType(AExt, AType, true);
      ADD_FAILURE() << "no exception for " << StringToUtf8(AExt);
    } catch (const EIdException& E) {
      EXPECT_EQ(E.Message(), AMessage);
    }
  };
  const int LBefore = LTable.Count();
  LExpectRaise(u"htm", u"x/y", u"Extension already exits");
  LExpectRaise(u"", u"x/y", u"Extension is empty");
  LExpectRaise(u"new", u"", u"Mimetype is empty");
  // With false, the same bad inputs are dropped silently. "HTM" counts as a duplicate of "htm", so
  // the count and the .htm mapping stay as they were.
  LTable.AddMimeType(u"HTM", u"x/y", false);
  LTable.AddMimeType(u"", u"x/y", false);
  LTable.AddMimeType(u"abc", u"", false);
  EXPECT_EQ(LTable.Count(), LBefore);
  EXPECT_EQ(LTable.GetFileMIMEType(u"a.htm"), u"text/html");

  // The extension and type are stored lowered, and the reverse lookup adds the leading dot.
  LTable.AddMimeType(u"NEW", u"X/New");
  EXPECT_EQ(LTable.GetFileMIMEType(u"f.new"), u"x/new");
  EXPECT_EQ(LTable.GetDefaultFileExt(u"x/new"), u".new");
}

TEST(IdGlobalProtocolsMime, LoadFromStringsReplacesTheTable) {
  TIdMimeTable LTable(false);
  LTable.SetLoadTypesFromOS(false);
  TStringList LLines;
  LLines.SetText(u"ABC=x/y\nno separator\n.def=a/b\nabc=z/z\n=empty/ext\n");
  // Lines with no "=" or with an empty name are skipped, and a missing dot is added. The later
  // duplicate "abc=z/z" is ignored, which leaves two entries.
  LTable.LoadFromStrings(LLines);
  TStringList LSaved;
  // The second argument is the separator written between extension and type.
  LTable.SaveToStrings(LSaved, u':');
  EXPECT_EQ(LSaved.Text(), u".abc:x/y\r\n.def:a/b\r\n");
  // A filled table is not refilled on a miss.
  EXPECT_EQ(LTable.GetFileMIMEType(u"a.htm"), u"application/octet-stream");

  int LCalls = 0;
  LTable.SetOnBuildCache([&LCalls](TIdMimeTable* Sender) {
    ++LCalls;
    Sender->AddMimeType(u"htm", u"from/event", false);
  });
  EXPECT_EQ(LTable.GetFileMIMEType(u"a.htm"), u"from/event");
  EXPECT_EQ(LTable.GetFileMIMEType(u"a.zzz"), u"application/octet-stream");
  // Each of the two missing lookups ran the handler once. On the second call "htm" is already
  // present and raising is off, so nothing is added and "a.zzz" gets the default.
  EXPECT_EQ(LCalls, 2);
}

TEST(IdGlobalProtocolsMime, OSOverlayReplacesBuiltInTypes) {
  // Comment lines, blank lines and a type with no extensions add nothing. Extensions may carry a
  // dot and any case, and runs of tabs or spaces separate the fields.
  TempMimeTypes LFile(
      "# comment line\n"
      "image/PNG\t\tpng  pNg2\n"
      "application/x-lanvex-test\tlvx .lvy\n"
      "text/no-extensions\n"
      "\n"
      "   \n"
      "audio/mpeg mp3\n");
  TIdMimeTable LTable(false);
  LTable.SetOSMimeTypesFile(LFile.Path());
  ASSERT_TRUE(LTable.LoadTypesFromOS());
  // File entries override built-in ones for the same extension, with the type lowered. Extensions
  // the file does not list, such as htm, keep their built-in type.
  EXPECT_EQ(LTable.GetFileMIMEType(u"a.png"), u"image/png");
  EXPECT_EQ(LTable.GetFileMIMEType(u"a.PNG2"), u"image/png");
  EXPECT_EQ(LTable.GetFileMIMEType(u"a.lvx"), u"application/x-lanvex-test");
  EXPECT_EQ(LTable.GetFileMIMEType(u"a.lvy"), u"application/x-lanvex-test");
  EXPECT_EQ(LTable.GetFileMIMEType(u"a.mp3"), u"audio/mpeg");
  EXPECT_EQ(LTable.GetFileMIMEType(u"a.htm"), u"text/html");
  // png2, lvx and lvy are new entries. png and mp3 replace existing entries without adding to the
  // count.
  EXPECT_EQ(LTable.Count(), 372 + 3);
  // Replaced in place: the order of the built-in list holds.
  EXPECT_EQ(LTable.GetDefaultFileExt(u"image/png"), u".png");

  // A missing file is not an error: the table falls back to the built-in list alone.
  TIdMimeTable LMissing(false);
  LMissing.SetOSMimeTypesFile("/nonexistent/lanvex/mime.types");
  EXPECT_EQ(LMissing.GetFileMIMEType(u"a.png"), u"image/x-png");
  EXPECT_EQ(LMissing.Count(), 372);
}

TEST(IdGlobalProtocolsMime, SystemRegistrationsAreReadWhenPresent) {
  // The system file's contents differ between machines, so only a lower bound and common types are
  // checked.
  if (::access(Id_OSMimeTypesFile, R_OK) != 0) GTEST_SKIP() << "no " << Id_OSMimeTypesFile;
  TIdMimeTable LTable(true);
  EXPECT_GT(LTable.Count(), 372);
  EXPECT_EQ(LTable.GetFileMIMEType(u"a.png"), u"image/png");
  EXPECT_EQ(LTable.GetFileMIMEType(u"a.html"), u"text/html");
}

}  // namespace
}  // namespace lanvex
