/*
 * Checks file queries on real entries in a scratch directory made for each test, and the name and
 * extension split on plain strings. Existence, size and modification time are checked for a file
 * with a set timestamp, for a directory and for a missing name.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace lanvex {
namespace {

// SetUp makes a unique directory with mkdtemp; TearDown removes it with everything in it, ignoring
// errors.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string LPattern = ::testing::TempDir() + "lanvex-files-XXXXXX";
    ASSERT_NE(::mkdtemp(LPattern.data()), nullptr);
    FDir = LPattern;
  }
  void TearDown() override {
    std::error_code LIgnored;
    std::filesystem::remove_all(FDir, LIgnored);
  }
  String Path(const std::string& AName) const { return Utf8ToString(FDir + "/" + AName); }
  std::string FDir;
};

TEST_F(FilesTest, ExistenceSizeAndAgeOfFilesDirectoriesAndMissingNames) {
  const String LFile = Path("report.pdf");
  std::ofstream(StringToUtf8(LFile)) << "twelve bytes";
  // 2021-03-01 05:06:07 UTC as the modification time.
  const struct timespec LTimes[2] = {{1614575167, 0}, {1614575167, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, StringToUtf8(LFile).c_str(), LTimes, 0), 0);

  EXPECT_TRUE(FileExists(LFile));
  EXPECT_EQ(FileSizeByName(LFile), 12);
  int LOffset = 0;
  ASSERT_TRUE(TryLocalUtcOffsetSeconds(LOffset));
  // FileAge is compared as local time, so the UTC stamp is shifted by the local offset in days;
  // the tolerance is half a second.
  const TDateTime LExpected = EncodeDateTime(2021, 3, 1, 5, 6, 7, 0) + LOffset / 86400.0;
  EXPECT_NEAR(FileAge(LFile), LExpected, 0.5 / Id_SecsPerDay);

  const String LDir = Utf8ToString(FDir);
  // A directory is not a file: FileSizeByName gives -1 and FileAge 0, the same as for a missing
  // name.
  EXPECT_FALSE(FileExists(LDir));
  EXPECT_TRUE(DirectoryExists(LDir));
  EXPECT_EQ(FileSizeByName(LDir), -1);
  EXPECT_EQ(FileAge(LDir), 0);

  const String LMissing = Path("missing");
  EXPECT_FALSE(FileExists(LMissing));
  EXPECT_EQ(FileSizeByName(LMissing), -1);
  EXPECT_EQ(FileAge(LMissing), 0);
  EXPECT_FALSE(FileExists(u""));
}

TEST(FileNameTest, NameAndExtensionParts) {
  struct Case {
    String Path, Name, Ext;
  };
  // The extension keeps its dot and comes from the last dot of the final component only:
  // "/a.b/archive" has none, "x.tar.gz" gives ".gz", and ".hidden" is all extension.
  const Case LCases[] = {
      {u"/data/report.pdf", u"report.pdf", u".pdf"},
      {u"index.HTML", u"index.HTML", u".HTML"},
      {u"/a.b/archive", u"archive", u""},
      {u"/dir/", u"", u""},
      {u"x.tar.gz", u"x.tar.gz", u".gz"},
      {u".hidden", u".hidden", u".hidden"},
  };
  for (const Case& c : LCases) {
    EXPECT_EQ(ExtractFileName(c.Path), c.Name) << StringToUtf8(c.Path);
    EXPECT_EQ(ExtractFileExt(c.Path), c.Ext) << StringToUtf8(c.Path);
  }
}

}  // namespace
}  // namespace lanvex
