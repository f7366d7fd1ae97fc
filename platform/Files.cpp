/*
 * Answers file-system questions through stat(), which follows symbolic links. Each query converts
 * the name to UTF-8 and stats it once, then the type bits in st_mode decide whether a regular file
 * or a directory counts. The two name helpers work on the text alone and touch no file system.
 */
#include "platform/Files.h"

#include <sys/stat.h>

#include <string>

namespace lanvex {
namespace {

bool StatOf(const String& AFileName, struct stat& VStat) {
  const std::string LPath = StringToUtf8(AFileName);
  // An empty name fails at once, without a system call.
  return !LPath.empty() && ::stat(LPath.c_str(), &VStat) == 0;
}

}  // namespace

bool FileExists(const String& AFileName) {
  struct stat LSt {};
  return StatOf(AFileName, LSt) && S_ISREG(LSt.st_mode);
}

bool DirectoryExists(const String& AFileName) {
  struct stat LSt {};
  return StatOf(AFileName, LSt) && S_ISDIR(LSt.st_mode);
}

std::int64_t FileSizeByName(const String& AFileName) {
  struct stat LSt {};
  if (!StatOf(AFileName, LSt) || !S_ISREG(LSt.st_mode)) return -1;
  return static_cast<std::int64_t>(LSt.st_size);
}

TDateTime FileAge(const String& AFileName) {
  struct stat LSt {};
  if (!StatOf(AFileName, LSt) || !S_ISREG(LSt.st_mode)) return 0;
  // Nanoseconds are cut to whole milliseconds and added as a fraction of a day: 123456789 ns gives
  // 123 ms, that is 123 / Id_MSecsPerDay.
  const long LWholeMs = LSt.st_mtim.tv_nsec / 1000000;  // a date-time keeps milliseconds
  const TDateTime LUtc =
      UnixToDateTime(LSt.st_mtim.tv_sec) + static_cast<double>(LWholeMs) / Id_MSecsPerDay;
  return UTCTimeToLocal(LUtc);
}

String ExtractFileName(StringView AFileName) {
  const std::size_t LSlash = AFileName.rfind(u'/');
  return String(LSlash == StringView::npos ? AFileName : AFileName.substr(LSlash + 1));
}

String ExtractFileExt(StringView AFileName) {
  const String LName = ExtractFileName(AFileName);
  const std::size_t LDot = LName.rfind(u'.');
  return LDot == String::npos ? String() : LName.substr(LDot);
}

}  // namespace lanvex
