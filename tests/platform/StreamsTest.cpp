/*
 * Exercises the byte streams through the shared TStream calls: an in-memory stream, a
 * string-backed stream and a file stream. ReadAll reads whatever lies between the position and the
 * end, and TempDir gives each file test its own directory. The tests pin down several rules: a
 * short Read returns what it got while ReadBuffer throws, writing past the end zero-fills the gap,
 * and CopyFrom with a count of 0 takes the whole source. They also check the exact messages of
 * failed opens.
 */
#include "platform/Streams.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace lanvex {
namespace {

std::string ReadAll(TStream& AStream) {
  // Sized to the bytes left after the position, so a stream already at its end yields an empty
  // string and ReadBuffer asks for exactly that many bytes.
  std::string LOut(static_cast<std::size_t>(AStream.Size() - AStream.Position()), '\0');
  AStream.ReadBuffer(LOut.data(), static_cast<std::int64_t>(LOut.size()));
  return LOut;
}

// A fresh directory under the temp dir, removed with its files at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing six X's in place, which is why the pattern is a mutable
    // std::string passed through data().
    std::string LPattern = ::testing::TempDir() + "lanvex-streams-XXXXXX";
    if (::mkdtemp(LPattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    FPath = LPattern;
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing, for example when the directory
    // is already gone.
    std::error_code LIgnored;
    std::filesystem::remove_all(FPath, LIgnored);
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
  // Seek returns the new position: 11 - 5 = 6, the start of "world".
  EXPECT_EQ(s.Seek(-5, soEnd), 6);
  EXPECT_EQ(ReadAll(s), "world");
  s.SetPosition(0);
  // From 0, moving 6 lands on 'w', which is overwritten in place without growing the size.
  EXPECT_EQ(s.Seek(6, soCurrent), 6);
  s.WriteBuffer("W", 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Memory()), 11), "hello World");

  char LBuf[4];
  s.SetPosition(9);
  // Position 9 of 11 leaves 2 bytes, so Read reports 2 and then 0, while ReadBuffer demands the
  // full count and throws.
  EXPECT_EQ(s.Read(LBuf, 4), 2);  // short read at the end
  EXPECT_EQ(s.Read(LBuf, 4), 0);
  EXPECT_THROW(s.ReadBuffer(LBuf, 1), EReadError);

  s.SetPosition(13);  // writing past the end fills the gap with zeros
  s.WriteBuffer("!", 1);
  // Position 13 plus one byte gives size 14, and bytes 11 and 12 form the zero-filled gap.
  EXPECT_EQ(s.Size(), 14);
  EXPECT_EQ(s.Memory()[11], 0);
  EXPECT_EQ(s.Memory()[12], 0);

  s.SetSize(5);
  // Truncating to 5 pulls the position back from 14 to the new end.
  EXPECT_EQ(s.Position(), 5);
  s.SetPosition(0);
  EXPECT_EQ(ReadAll(s), "hello");
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
}

TEST(MemoryStreamTest, CopyFromTakesACountOrTheWholeSource) {
  TStringStream LSource("0123456789");
  LSource.SetPosition(3);
  TMemoryStream LDest;
  // Copies from the source's current position 3, so "3456" is copied and the source is left at 7.
  EXPECT_EQ(LDest.CopyFrom(LSource, 4), 4);
  EXPECT_EQ(LSource.Position(), 7);
  // A count of 0 rewinds the source and appends all 10 bytes after the first four, giving "3456" +
  // "0123456789".
  EXPECT_EQ(LDest.CopyFrom(LSource, 0), 10);  // 0: all of it, from the start
  LDest.SetPosition(0);
  EXPECT_EQ(ReadAll(LDest), "34560123456789");
  LSource.SetPosition(8);
  // From position 8 only 2 bytes remain, so asking for 5 throws.
  EXPECT_THROW(LDest.CopyFrom(LSource, 5), EReadError);

  // An odd length just over 200 KiB, filled with a varying pattern, checks a whole-source copy of
  // a large stream byte for byte.
  std::string LBig(200 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < LBig.size(); ++i) LBig[i] = static_cast<char>(i * 7);
  TStringStream LLarge(LBig);
  TStringStream LCopy;
  EXPECT_EQ(LCopy.CopyFrom(LLarge, 0), static_cast<std::int64_t>(LBig.size()));
  EXPECT_EQ(LCopy.DataString(), LBig);
}

TEST(StringStreamTest, KeepsBytesAsTheyAre) {
  const std::string LBytes("a\0\xff\xc3(", 5);  // NUL and ill-formed UTF-8 survive
  TStringStream s(LBytes);
  EXPECT_EQ(s.Size(), 5);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.DataString(), LBytes);
  s.Seek(0, soEnd);
  s.WriteBuffer("z", 1);
  EXPECT_EQ(s.DataString(), LBytes + "z");
}

TEST(FileStreamTest, CreateWriteReopenAndRead) {
  TempDir LDir;
  const String LName = LDir.File("data.bin");
  {
    TFileStream f(LName, fmCreate);
    f.WriteBuffer("line one\nline two", 17);
    EXPECT_EQ(f.Size(), 17);
    // Truncates the file to 8 bytes before the stream closes at the brace, so the reopen sees only
    // "line one".
    f.SetSize(8);
  }
  TFileStream f(LName, fmOpenRead);
  EXPECT_EQ(f.Size(), 8);
  EXPECT_EQ(ReadAll(f), "line one");
  // Counting 3 back from the end of 8 bytes gives 5, the start of "one".
  EXPECT_EQ(f.Seek(-3, soEnd), 5);
  EXPECT_EQ(ReadAll(f), "one");
  EXPECT_THROW(f.WriteBuffer("x", 1), EWriteError);  // opened read-only

  TMemoryStream m;
  m.LoadFromFile(LName);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Memory()), 8), "line one");
  m.SaveToFile(LDir.File("copy.bin"));
  TFileStream LCopy(LDir.File("copy.bin"), fmOpenRead);
  EXPECT_EQ(ReadAll(LCopy), "line one");
}

TEST(FileStreamTest, OpenFailuresNameThePathAndTheReason) {
  TempDir LDir;
  const String LMissing = LDir.File("missing.txt");
  try {
    TFileStream f(LMissing, fmOpenRead);
    ADD_FAILURE() << "opened a missing file";
  } catch (const EFOpenError& e) {
    // The message is the quoted path followed by the system's error text.
    EXPECT_EQ(e.Message(), u"Cannot open file \"" + LMissing + u"\". No such file or directory");
  }
  const String LNodir = LDir.File("no/such/dir.txt");
  try {
    TFileStream f(LNodir, fmCreate);
    ADD_FAILURE() << "created a file in a missing directory";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), u"Cannot create file \"" + LNodir + u"\". No such file or directory");
  }
}

}  // namespace
}  // namespace lanvex
