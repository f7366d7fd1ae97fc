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

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "lanvex-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    FDir = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(FDir, ignored);
  }
  String Path(const std::string& AName) const { return Utf8ToString(FDir + "/" + AName); }
  std::string FDir;
};

TEST_F(FilesTest, ExistenceSizeAndAgeOfFilesDirectoriesAndMissingNames) {
  const String file = Path("report.pdf");
  std::ofstream(StringToUtf8(file)) << "twelve bytes";
  // 2021-03-01 05:06:07 UTC as the modification time.
  const struct timespec times[2] = {{1614575167, 0}, {1614575167, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, StringToUtf8(file).c_str(), times, 0), 0);

  EXPECT_TRUE(FileExists(file));
  EXPECT_EQ(FileSizeByName(file), 12);
  int offset = 0;
  ASSERT_TRUE(TryLocalUtcOffsetSeconds(offset));
  const TDateTime expected = EncodeDateTime(2021, 3, 1, 5, 6, 7, 0) + offset / 86400.0;
  EXPECT_NEAR(FileAge(file), expected, 0.5 / SecsPerDay);

  const String dir = Utf8ToString(FDir);
  EXPECT_FALSE(FileExists(dir));
  EXPECT_TRUE(DirectoryExists(dir));
  EXPECT_EQ(FileSizeByName(dir), -1);
  EXPECT_EQ(FileAge(dir), 0);

  const String missing = Path("missing");
  EXPECT_FALSE(FileExists(missing));
  EXPECT_EQ(FileSizeByName(missing), -1);
  EXPECT_EQ(FileAge(missing), 0);
  EXPECT_FALSE(FileExists(u""));
}

TEST(FileNameTest, NameAndExtensionParts) {
  struct Case {
    String Path, Name, Ext;
  };
  const Case cases[] = {
      {u"/data/report.pdf", u"report.pdf", u".pdf"},
      {u"index.HTML", u"index.HTML", u".HTML"},
      {u"/a.b/archive", u"archive", u""},
      {u"/dir/", u"", u""},
      {u"x.tar.gz", u"x.tar.gz", u".gz"},
      {u".hidden", u".hidden", u".hidden"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractFileName(c.Path), c.Name) << StringToUtf8(c.Path);
    EXPECT_EQ(ExtractFileExt(c.Path), c.Ext) << StringToUtf8(c.Path);
  }
}

}  // namespace
}  // namespace lanvex
