#include "platform/Streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace lanvex {
namespace {

constexpr std::int64_t CopyChunkSize = 64 * 1024;

// Thread-safe, unlike strerror.
String OsReason(int AErrno) {
  return Utf8ToString(std::generic_category().message(AErrno));
}

}  // namespace

// ---- TStream ----------------------------------------------------------------------------------

std::int64_t TStream::Size() {
  const std::int64_t pos = Seek(0, soCurrent);
  const std::int64_t end = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return end;
}

void TStream::ReadBuffer(void* ABuffer, std::int64_t ACount) {
  auto* p = static_cast<std::uint8_t*>(ABuffer);
  while (ACount > 0) {
    const std::int64_t n = Read(p, ACount);
    if (n <= 0) throw EReadError();
    p += n;
    ACount -= n;
  }
}

void TStream::WriteBuffer(const void* ABuffer, std::int64_t ACount) {
  const auto* p = static_cast<const std::uint8_t*>(ABuffer);
  while (ACount > 0) {
    const std::int64_t n = Write(p, ACount);
    if (n <= 0) throw EWriteError();
    p += n;
    ACount -= n;
  }
}

std::int64_t TStream::CopyFrom(TStream& ASource, std::int64_t ACount) {
  if (ACount == 0) {
    ASource.SetPosition(0);
    ACount = ASource.Size();
  }
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(ACount, CopyChunkSize)));
  const std::int64_t total = ACount;
  while (ACount > 0) {
    const std::int64_t n = std::min(ACount, CopyChunkSize);
    ASource.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    ACount -= n;
  }
  return total;
}

// ---- TMemoryStream ----------------------------------------------------------------------------

std::int64_t TMemoryStream::Read(void* ABuffer, std::int64_t ACount) {
  const auto size = static_cast<std::int64_t>(FData.size());
  if (ACount <= 0 || FPosition < 0 || FPosition >= size) return 0;
  const std::int64_t n = std::min(ACount, size - FPosition);
  std::memcpy(ABuffer, FData.data() + FPosition, static_cast<std::size_t>(n));
  FPosition += n;
  return n;
}

std::int64_t TMemoryStream::Write(const void* ABuffer, std::int64_t ACount) {
  if (ACount <= 0 || FPosition < 0) return 0;
  const std::int64_t end = FPosition + ACount;
  if (end > static_cast<std::int64_t>(FData.size())) FData.resize(static_cast<std::size_t>(end));
  std::memcpy(FData.data() + FPosition, ABuffer, static_cast<std::size_t>(ACount));
  FPosition = end;
  return ACount;
}

std::int64_t TMemoryStream::Seek(std::int64_t AOffset, TSeekOrigin AOrigin) {
  switch (AOrigin) {
    case soBeginning:
      FPosition = AOffset;
      break;
    case soCurrent:
      FPosition += AOffset;
      break;
    case soEnd:
      FPosition = static_cast<std::int64_t>(FData.size()) + AOffset;
      break;
  }
  return FPosition;
}

void TMemoryStream::SetSize(std::int64_t ANewSize) {
  FData.resize(static_cast<std::size_t>(std::max<std::int64_t>(ANewSize, 0)));
  FPosition = std::min(FPosition, static_cast<std::int64_t>(FData.size()));
}

void TMemoryStream::Clear() {
  FData.clear();
  FData.shrink_to_fit();
  FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& AStream) {
  AStream.SetPosition(0);
  const std::int64_t size = AStream.Size();
  FData.resize(static_cast<std::size_t>(size));
  if (size > 0) AStream.ReadBuffer(FData.data(), size);
  FPosition = 0;
}

void TMemoryStream::SaveToStream(TStream& AStream) const {
  if (!FData.empty()) AStream.WriteBuffer(FData.data(), static_cast<std::int64_t>(FData.size()));
}

void TMemoryStream::LoadFromFile(const String& AFileName) {
  TFileStream file(AFileName, fmOpenRead);
  LoadFromStream(file);
}

void TMemoryStream::SaveToFile(const String& AFileName) const {
  TFileStream file(AFileName, fmCreate);
  SaveToStream(file);
}

// ---- TFileStream ------------------------------------------------------------------------------

TFileStream::TFileStream(const String& AFileName, TFileMode AMode) : FFileName(AFileName) {
  int flags = O_CLOEXEC;
  switch (AMode) {
    case fmOpenRead:
      flags |= O_RDONLY;
      break;
    case fmOpenWrite:
      flags |= O_WRONLY;
      break;
    case fmOpenReadWrite:
      flags |= O_RDWR;
      break;
    case fmCreate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
  }
  const std::string path = StringToUtf8(AFileName);
  do {
    FHandle = ::open(path.c_str(), flags, 0666);
  } while (FHandle < 0 && errno == EINTR);
  if (FHandle < 0) {
    const String reason = OsReason(errno);
    if (AMode == fmCreate) {
      throw EFCreateError(Format(u"Cannot create file \"%s\". %s", {AFileName, reason}));
    }
    throw EFOpenError(Format(u"Cannot open file \"%s\". %s", {AFileName, reason}));
  }
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

std::int64_t TFileStream::Read(void* ABuffer, std::int64_t ACount) {
  if (ACount <= 0) return 0;
  for (;;) {
    const ssize_t n = ::read(FHandle, ABuffer, static_cast<std::size_t>(ACount));
    if (n >= 0) return n;
    if (errno != EINTR) throw EReadError(Format(u"Stream read error: %s", {OsReason(errno)}));
  }
}

std::int64_t TFileStream::Write(const void* ABuffer, std::int64_t ACount) {
  if (ACount <= 0) return 0;
  for (;;) {
    const ssize_t n = ::write(FHandle, ABuffer, static_cast<std::size_t>(ACount));
    if (n >= 0) return n;
    if (errno != EINTR) throw EWriteError(Format(u"Stream write error: %s", {OsReason(errno)}));
  }
}

std::int64_t TFileStream::Seek(std::int64_t AOffset, TSeekOrigin AOrigin) {
  const int whence = AOrigin == soBeginning ? SEEK_SET : AOrigin == soCurrent ? SEEK_CUR : SEEK_END;
  const off_t pos = ::lseek(FHandle, static_cast<off_t>(AOffset), whence);
  if (pos < 0) throw EStreamError(Format(u"Stream seek error: %s", {OsReason(errno)}));
  return pos;
}

std::int64_t TFileStream::Size() {
  struct stat st {};
  if (::fstat(FHandle, &st) != 0) return TStream::Size();
  return st.st_size;
}

void TFileStream::SetSize(std::int64_t ANewSize) {
  if (::ftruncate(FHandle, static_cast<off_t>(ANewSize)) != 0) {
    throw EWriteError(Format(u"Stream write error: %s", {OsReason(errno)}));
  }
}

// ---- TStringStream ----------------------------------------------------------------------------

TStringStream::TStringStream(const std::string& ABytes) : TMemoryStream() {
  FData.assign(ABytes.begin(), ABytes.end());
}

std::string TStringStream::DataString() const {
  return std::string(FData.begin(), FData.end());
}

}  // namespace lanvex
