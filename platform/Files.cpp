#include "platform/Files.h"

#include <sys/stat.h>

#include <string>

namespace lanvex {
namespace {

bool StatOf(const String& AFileName, struct stat& VStat) {
  const std::string path = StringToUtf8(AFileName);
  return !path.empty() && ::stat(path.c_str(), &VStat) == 0;
}

}  // namespace

bool FileExists(const String& AFileName) {
  struct stat st {};
  return StatOf(AFileName, st) && S_ISREG(st.st_mode);
}

bool DirectoryExists(const String& AFileName) {
  struct stat st {};
  return StatOf(AFileName, st) && S_ISDIR(st.st_mode);
}

std::int64_t FileSizeByName(const String& AFileName) {
  struct stat st {};
  if (!StatOf(AFileName, st) || !S_ISREG(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

TDateTime FileAge(const String& AFileName) {
  struct stat st {};
  if (!StatOf(AFileName, st) || !S_ISREG(st.st_mode)) return 0;
  const TDateTime utc = UnixToDateTime(st.st_mtim.tv_sec) +
                        static_cast<double>(st.st_mtim.tv_nsec / 1000000) / MSecsPerDay;
  return UTCTimeToLocal(utc);
}

String ExtractFileName(StringView AFileName) {
  const std::size_t slash = AFileName.rfind(u'/');
  return String(slash == StringView::npos ? AFileName : AFileName.substr(slash + 1));
}

String ExtractFileExt(StringView AFileName) {
  const String name = ExtractFileName(AFileName);
  const std::size_t dot = name.rfind(u'.');
  return dot == String::npos ? String() : name.substr(dot);
}

}  // namespace lanvex
