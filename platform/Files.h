// What the system asks of the file system: whether a file exists, its size and its time stamp,
// and the name parts of a POSIX path ("/" is the only separator).
#pragma once

#include <cstdint>

#include "platform/DateTime.h"
#include "platform/String.h"

namespace lanvex {

// A regular file (after following links) that stat can see; directories do not count.
bool FileExists(const String& AFileName);
bool DirectoryExists(const String& AFileName);
// Size in bytes of a regular file; -1 for a directory, a missing file or one stat cannot read.
std::int64_t FileSizeByName(const String& AFileName);
// Modification time of a regular file as a local date-time (with the UTC offset in force now);
// 0 when it cannot be read.
TDateTime FileAge(const String& AFileName);

// The part after the last "/" (the whole text when there is none).
String ExtractFileName(StringView AFileName);
// The extension of the name part, from its last "." on, "." included; empty when none.
String ExtractFileExt(StringView AFileName);

}  // namespace lanvex
