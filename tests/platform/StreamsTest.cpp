#include "platform/Streams.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace lanvex {
namespace {

std::string ReadAll(TStream& AStream) {
  std::string out(static_cast<std::size_t>(AStream.Size() - AStream.Position()), '\0');
  AStream.ReadBuffer(out.data(), static_cast<std::int64_t>(out.size()));
  return out;
}

// A fresh directory under the temp dir, removed with its files at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "lanvex-streams-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    FPath = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
  String File(const std::string& AName) const { return Utf8ToString(FPath + "/" + AName); }

 private:
  std::string FPath;
};

TEST(MemoryStreamTest, ReadWriteSeekAndSize) {
  TMemoryStream s;
  s.WriteBuffer("hello world", 11);
  EXPECT_EQ(s.Size(), 11);
  EXPECT_EQ(s.Position(), 11);
  EXPECT_EQ(s.Seek(-5, soEnd), 6);
  EXPECT_EQ(ReadAll(s), "world");
  s.SetPosition(0);
  EXPECT_EQ(s.Seek(6, soCurrent), 6);
  s.WriteBuffer("W", 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Memory()), 11), "hello World");

  char buf[4];
  s.SetPosition(9);
  EXPECT_EQ(s.Read(buf, 4), 2);  // short read at the end
  EXPECT_EQ(s.Read(buf, 4), 0);
  EXPECT_THROW(s.ReadBuffer(buf, 1), EReadError);

  s.SetPosition(13);  // writing past the end fills the gap with zeros
  s.WriteBuffer("!", 1);
  EXPECT_EQ(s.Size(), 14);
  EXPECT_EQ(s.Memory()[11], 0);
  EXPECT_EQ(s.Memory()[12], 0);

  s.SetSize(5);
  EXPECT_EQ(s.Position(), 5);
  s.SetPosition(0);
  EXPECT_EQ(ReadAll(s), "hello");
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
}

TEST(MemoryStreamTest, CopyFromTakesACountOrTheWholeSource) {
  TStringStream source("0123456789");
  source.SetPosition(3);
  TMemoryStream dest;
  EXPECT_EQ(dest.CopyFrom(source, 4), 4);
  EXPECT_EQ(source.Position(), 7);
  EXPECT_EQ(dest.CopyFrom(source, 0), 10);  // 0: all of it, from the start
  dest.SetPosition(0);
  EXPECT_EQ(ReadAll(dest), "34560123456789");
  source.SetPosition(8);
  EXPECT_THROW(dest.CopyFrom(source, 5), EReadError);

  std::string big(200 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  TStringStream large(big);
  TStringStream copy;
  EXPECT_EQ(copy.CopyFrom(large, 0), static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(copy.DataString(), big);
}

TEST(StringStreamTest, KeepsBytesAsTheyAre) {
  const std::string bytes("a\0\xff\xc3(", 5);  // NUL and ill-formed UTF-8 survive
  TStringStream s(bytes);
  EXPECT_EQ(s.Size(), 5);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.DataString(), bytes);
  s.Seek(0, soEnd);
  s.WriteBuffer("z", 1);
  EXPECT_EQ(s.DataString(), bytes + "z");
}

TEST(FileStreamTest, CreateWriteReopenAndRead) {
  TempDir dir;
  const String name = dir.File("data.bin");
  {
    TFileStream f(name, fmCreate);
    f.WriteBuffer("line one\nline two", 17);
    EXPECT_EQ(f.Size(), 17);
    f.SetSize(8);
  }
  TFileStream f(name, fmOpenRead);
  EXPECT_EQ(f.Size(), 8);
  EXPECT_EQ(ReadAll(f), "line one");
  EXPECT_EQ(f.Seek(-3, soEnd), 5);
  EXPECT_EQ(ReadAll(f), "one");
  EXPECT_THROW(f.WriteBuffer("x", 1), EWriteError);  // opened read-only

  TMemoryStream m;
  m.LoadFromFile(name);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Memory()), 8), "line one");
  m.SaveToFile(dir.File("copy.bin"));
  TFileStream copy(dir.File("copy.bin"), fmOpenRead);
  EXPECT_EQ(ReadAll(copy), "line one");
}

TEST(FileStreamTest, OpenFailuresNameThePathAndTheReason) {
  TempDir dir;
  const String missing = dir.File("missing.txt");
  try {
    TFileStream f(missing, fmOpenRead);
    ADD_FAILURE() << "opened a missing file";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), u"Cannot open file \"" + missing + u"\". No such file or directory");
  }
  const String nodir = dir.File("no/such/dir.txt");
  try {
    TFileStream f(nodir, fmCreate);
    ADD_FAILURE() << "created a file in a missing directory";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), u"Cannot create file \"" + nodir + u"\". No such file or directory");
  }
}

}  // namespace
}  // namespace lanvex
