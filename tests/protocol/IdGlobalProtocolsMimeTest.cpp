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
  explicit TempMimeTypes(const std::string& AContent) {
    char Name[] = "/tmp/lanvex-mime-XXXXXX";
    const int Fd = ::mkstemp(Name);
    EXPECT_GE(Fd, 0);
    if (Fd >= 0) ::close(Fd);
    FPath = Name;
    std::ofstream(FPath) << AContent;
  }
  ~TempMimeTypes() { std::remove(FPath.c_str()); }
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

TEST(IdGlobalProtocolsMime, BuiltInListLookups) {
  TIdMimeTable Table(false);
  Table.SetLoadTypesFromOS(false);
  EXPECT_EQ(Table.Count(), 0);
  const struct {
    const char16_t* File;
    const char16_t* Type;
  } Cases[] = {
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
  for (const auto& C : Cases)
    EXPECT_EQ(Table.GetFileMIMEType(C.File), C.Type) << StringToUtf8(C.File);
  EXPECT_EQ(Table.Count(), 372);
  EXPECT_EQ(Table.GetDefaultFileExt(u"TEXT/HTML"), u".htm");
  EXPECT_EQ(Table.GetDefaultFileExt(u"video/mpeg"), u".mp4");
  EXPECT_EQ(Table.GetDefaultFileExt(u"no/such"), u"");

  TStringList Saved;
  Table.SaveToStrings(Saved);
  ASSERT_EQ(Saved.Count(), 372);
  EXPECT_EQ(Saved.Get(0), u".nml=animation/narrative");
  EXPECT_EQ(Saved.Get(371), u".mht=message/rfc822");
}

TEST(IdGlobalProtocolsMime, AddMimeTypeRaisesOnlyWhenAsked) {
  TIdMimeTable Table(true);
  Table.SetLoadTypesFromOS(false);
  auto ExpectRaise = [&Table](const char16_t* Ext, const char16_t* Type, const char16_t* Msg) {
    try {
      Table.AddMimeType(Ext, Type, true);
      ADD_FAILURE() << "no exception for " << StringToUtf8(Ext);
    } catch (const EIdException& E) {
      EXPECT_EQ(E.Message(), Msg);
    }
  };
  const int Before = Table.Count();
  ExpectRaise(u"htm", u"x/y", u"Extension already exits");
  ExpectRaise(u"", u"x/y", u"Extension is empty");
  ExpectRaise(u"new", u"", u"Mimetype is empty");
  Table.AddMimeType(u"HTM", u"x/y", false);
  Table.AddMimeType(u"", u"x/y", false);
  Table.AddMimeType(u"abc", u"", false);
  EXPECT_EQ(Table.Count(), Before);
  EXPECT_EQ(Table.GetFileMIMEType(u"a.htm"), u"text/html");

  Table.AddMimeType(u"NEW", u"X/New");
  EXPECT_EQ(Table.GetFileMIMEType(u"f.new"), u"x/new");
  EXPECT_EQ(Table.GetDefaultFileExt(u"x/new"), u".new");
}

TEST(IdGlobalProtocolsMime, LoadFromStringsReplacesTheTable) {
  TIdMimeTable Table(false);
  Table.SetLoadTypesFromOS(false);
  TStringList Lines;
  Lines.SetText(u"ABC=x/y\nno separator\n.def=a/b\nabc=z/z\n=empty/ext\n");
  Table.LoadFromStrings(Lines);
  TStringList Saved;
  Table.SaveToStrings(Saved, u':');
  EXPECT_EQ(Saved.Text(), u".abc:x/y\r\n.def:a/b\r\n");
  // A filled table is not refilled on a miss.
  EXPECT_EQ(Table.GetFileMIMEType(u"a.htm"), u"application/octet-stream");

  int Calls = 0;
  Table.SetOnBuildCache([&Calls](TIdMimeTable* Sender) {
    ++Calls;
    Sender->AddMimeType(u"htm", u"from/event", false);
  });
  EXPECT_EQ(Table.GetFileMIMEType(u"a.htm"), u"from/event");
  EXPECT_EQ(Table.GetFileMIMEType(u"a.zzz"), u"application/octet-stream");
  EXPECT_EQ(Calls, 2);
}

TEST(IdGlobalProtocolsMime, OSOverlayReplacesBuiltInTypes) {
  TempMimeTypes File(
      "# comment line\n"
      "image/PNG\t\tpng  pNg2\n"
      "application/x-lanvex-test\tlvx .lvy\n"
      "text/no-extensions\n"
      "\n"
      "   \n"
      "audio/mpeg mp3\n");
  TIdMimeTable Table(false);
  Table.SetOSMimeTypesFile(File.Path());
  ASSERT_TRUE(Table.LoadTypesFromOS());
  EXPECT_EQ(Table.GetFileMIMEType(u"a.png"), u"image/png");
  EXPECT_EQ(Table.GetFileMIMEType(u"a.PNG2"), u"image/png");
  EXPECT_EQ(Table.GetFileMIMEType(u"a.lvx"), u"application/x-lanvex-test");
  EXPECT_EQ(Table.GetFileMIMEType(u"a.lvy"), u"application/x-lanvex-test");
  EXPECT_EQ(Table.GetFileMIMEType(u"a.mp3"), u"audio/mpeg");
  EXPECT_EQ(Table.GetFileMIMEType(u"a.htm"), u"text/html");
  EXPECT_EQ(Table.Count(), 372 + 3);
  // Replaced in place: the order of the built-in list holds.
  EXPECT_EQ(Table.GetDefaultFileExt(u"image/png"), u".png");

  TIdMimeTable Missing(false);
  Missing.SetOSMimeTypesFile("/nonexistent/lanvex/mime.types");
  EXPECT_EQ(Missing.GetFileMIMEType(u"a.png"), u"image/x-png");
  EXPECT_EQ(Missing.Count(), 372);
}

TEST(IdGlobalProtocolsMime, SystemRegistrationsAreReadWhenPresent) {
  if (::access(kOSMimeTypesFile, R_OK) != 0) GTEST_SKIP() << "no " << kOSMimeTypesFile;
  TIdMimeTable Table(true);
  EXPECT_GT(Table.Count(), 372);
  EXPECT_EQ(Table.GetFileMIMEType(u"a.png"), u"image/png");
  EXPECT_EQ(Table.GetFileMIMEType(u"a.html"), u"text/html");
}

}  // namespace
}  // namespace lanvex
