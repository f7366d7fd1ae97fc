// Byte streams: a positioned sequence of bytes that can be read, written, sought and sized.
// TMemoryStream keeps the bytes in memory, TFileStream over a POSIX file descriptor,
// TStringStream is a memory stream built from / read back as a std::string of bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Classes.h"

namespace lanvex {

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

// Short reads or writes where the whole count was required.
class EStreamError : public Exception {
 public:
  using Exception::Exception;
};
class EReadError : public EStreamError {
 public:
  explicit EReadError(String AMsg = u"Stream read error") : EStreamError(std::move(AMsg)) {}
};
class EWriteError : public EStreamError {
 public:
  explicit EWriteError(String AMsg = u"Stream write error") : EStreamError(std::move(AMsg)) {}
};
// A file that cannot be opened or created; the message names the path and the OS reason.
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

class TStream : public TPersistent {
 public:
  // Reads up to ACount bytes at the position into ABuffer and advances; returns how many were
  // read (0 at the end). Write likewise; returns how many were taken.
  virtual std::int64_t Read(void* ABuffer, std::int64_t ACount) = 0;
  virtual std::int64_t Write(const void* ABuffer, std::int64_t ACount) = 0;
  // Moves the position; returns the new position.
  virtual std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) = 0;

  std::int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(std::int64_t AValue) { Seek(AValue, soBeginning); }
  virtual std::int64_t Size();
  virtual void SetSize(std::int64_t ANewSize) = 0;

  // Exactly ACount bytes or EReadError / EWriteError.
  void ReadBuffer(void* ABuffer, std::int64_t ACount);
  void WriteBuffer(const void* ABuffer, std::int64_t ACount);
  // Copies ACount bytes from ASource at its position; ACount 0 copies the whole of ASource
  // from its start. Returns the number of bytes copied.
  std::int64_t CopyFrom(TStream& ASource, std::int64_t ACount);
};

// Growable in-memory stream. The position may lie beyond the end: reading there gives 0 bytes,
// writing there fills the gap with zero bytes.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;

  std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
  std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(FData.size()); }
  // A position beyond the new end moves to the end.
  void SetSize(std::int64_t ANewSize) override;

  // Valid until the next change of size.
  std::uint8_t* Memory() { return FData.data(); }
  const std::uint8_t* Memory() const { return FData.data(); }
  void Clear();
  void LoadFromStream(TStream& AStream);
  void SaveToStream(TStream& AStream) const;
  void LoadFromFile(const String& AFileName);
  void SaveToFile(const String& AFileName) const;

 protected:
  std::vector<std::uint8_t> FData;
  std::int64_t FPosition = 0;
};

// Open modes of TFileStream.
enum TFileMode { fmOpenRead, fmOpenWrite, fmOpenReadWrite, fmCreate };

// A file opened through POSIX open(); closed on destruction. Failures to open raise
// EFOpenError (EFCreateError for fmCreate) naming the file and the OS reason; read and write
// errors raise EReadError / EWriteError with the OS reason.
class TFileStream : public TStream {
 public:
  TFileStream(const String& AFileName, TFileMode AMode);
  ~TFileStream() override;

  std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
  std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override;
  std::int64_t Size() override;
  void SetSize(std::int64_t ANewSize) override;

  const String& FileName() const { return FFileName; }
  int Handle() const { return FHandle; }

 private:
  String FFileName;
  int FHandle = -1;
};

// A memory stream over raw bytes: built from a std::string of bytes, read back as one.
class TStringStream : public TMemoryStream {
 public:
  explicit TStringStream(const std::string& ABytes = std::string());

  // The whole content, independent of the position.
  std::string DataString() const;
};

}  // namespace lanvex
