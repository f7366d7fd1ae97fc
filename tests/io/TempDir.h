// A directory of its own for a test's files, removed with everything in it when the test ends.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace lanvex::testing {

class TTempDir {
 public:
  // mkdtemp overwrites the trailing XXXXXX in place with a unique suffix and creates the
  // directory, which is why a mutable string's data() is passed. A failure throws, so an object
  // never holds an empty path.
  TTempDir() {
    std::string LTemplate =
        (std::filesystem::temp_directory_path() / "lanvex-test-XXXXXX").string();
    if (::mkdtemp(LTemplate.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    FPath = LTemplate;
  }
  // The error_code overload is used so that removal never throws from the destructor.
  ~TTempDir() {
    std::error_code LIgnored;
    std::filesystem::remove_all(FPath, LIgnored);
  }
  // Copying is deleted so that only one object ever removes the directory.
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  std::string File(const std::string& AName) const { return (FPath / AName).string(); }
  // Writes the bytes unchanged in binary mode and returns the full path. If the file cannot be
  // opened, nothing is written and the path is still returned.
  std::string Write(const std::string& AName, const std::string& AContent) const {
    const std::string LFile = File(AName);
    if (std::FILE* LOut = std::fopen(LFile.c_str(), "wb")) {
      std::fwrite(AContent.data(), 1, AContent.size(), LOut);
      std::fclose(LOut);
    }
    return LFile;
  }
  // Reads in 4096-byte chunks until fread returns zero. A file that cannot be opened yields an
  // empty string.
  static std::string Read(const std::string& AFile) {
    std::string LText;
    if (std::FILE* LIn = std::fopen(AFile.c_str(), "rb")) {
      char LBuffer[4096];
      std::size_t LRead;
      while ((LRead = std::fread(LBuffer, 1, sizeof(LBuffer), LIn)) > 0)
        LText.append(LBuffer, LRead);
      std::fclose(LIn);
    }
    return LText;
  }

 private:
  std::filesystem::path FPath;
};

}  // namespace lanvex::testing
