/*
 * TStream's whole-count and copy helpers loop over the virtual Read, Write and Seek that each
 * stream kind supplies. TMemoryStream works on a byte vector and a position that may lie outside
 * it. TFileStream works on a descriptor opened in its constructor and closed in its destructor,
 * and retries calls interrupted by a signal (EINTR). Errors become EStreamError subclasses
 * carrying the OS reason.
 */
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

constexpr std::int64_t Id_CopyChunkSize = 64 * 1024;

// Thread-safe, unlike strerror.
String OsReason(int AErrno) {
  return Utf8ToString(std::generic_category().message(AErrno));
}

}  // namespace

// ---- TStream ----------------------------------------------------------------------------------

std::int64_t TStream::Size() {
  // The base Size seeks to the end and back, so it costs three seeks and leaves the position where
  // it was.
  const std::int64_t LPos = Seek(0, soCurrent);
  const std::int64_t LEnd = Seek(0, soEnd);
  Seek(LPos, soBeginning);
  return LEnd;
}

void TStream::ReadBuffer(void* ABuffer, std::int64_t ACount) {
  auto* p = static_cast<std::uint8_t*>(ABuffer);
  while (ACount > 0) {
    const std::int64_t n = Read(p, ACount);
    // A zero return counts as failure, so asking for bytes past the end throws instead of looping
    // forever.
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
  // A count of 0 rewinds the source and copies all of it: a 100-byte source gives 100 bytes,
  // whatever its position was.
  if (ACount == 0) {
    ASource.SetPosition(0);
    ACount = ASource.Size();
  }
  // The buffer holds at most one chunk: 200 KiB is copied as three 64 KiB pieces and one 8 KiB
  // piece.
  std::vector<std::uint8_t> LBuffer(static_cast<std::size_t>(std::min(ACount, Id_CopyChunkSize)));
  const std::int64_t LTotal = ACount;
  while (ACount > 0) {
    const std::int64_t n = std::min(ACount, Id_CopyChunkSize);
    ASource.ReadBuffer(LBuffer.data(), n);
    WriteBuffer(LBuffer.data(), n);
    ACount -= n;
  }
  return LTotal;
}

// ---- TMemoryStream ----------------------------------------------------------------------------

std::int64_t TMemoryStream::Read(void* ABuffer, std::int64_t ACount) {
  const auto LSize = static_cast<std::int64_t>(FData.size());
  // A negative position, or one at or beyond the end, reads nothing.
  if (ACount <= 0 || FPosition < 0 || FPosition >= LSize) return 0;
  const std::int64_t n = std::min(ACount, LSize - FPosition);
  std::memcpy(ABuffer, FData.data() + FPosition, static_cast<std::size_t>(n));
  FPosition += n;
  return n;
}

std::int64_t TMemoryStream::Write(const void* ABuffer, std::int64_t ACount) {
  if (ACount <= 0 || FPosition < 0) return 0;
  const std::int64_t LEnd = FPosition + ACount;
  // Writing past the end grows the vector, and resize fills the gap between the old end and the
  // position with zero bytes.
  if (LEnd > static_cast<std::int64_t>(FData.size())) FData.resize(static_cast<std::size_t>(LEnd));
  std::memcpy(FData.data() + FPosition, ABuffer, static_cast<std::size_t>(ACount));
  FPosition = LEnd;
  return ACount;
}

std::int64_t TMemoryStream::Seek(std::int64_t AOffset, TSeekOrigin AOrigin) {
  switch (AOrigin) {
    case soBeginning:
      // No clamping is done: the position may become negative or pass the end, and Read and Write
      // then behave as described above.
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
  // A position of 50 with a new size of 20 leaves the position at 20.
  if (FPosition > static_cast<std::int64_t>(FData.size())) FPosition = FData.size();
}

void TMemoryStream::Clear() {
  FData.clear();
  // Unlike clear alone, shrink_to_fit also asks the vector to give back its capacity.
  FData.shrink_to_fit();
  FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& AStream) {
  // The whole source is loaded from its start, whatever its position. If the size read first is
  // more than ReadBuffer can get, EReadError is thrown.
  AStream.SetPosition(0);
  const std::int64_t LSize = AStream.Size();
  FData.resize(static_cast<std::size_t>(LSize));
  if (LSize > 0) AStream.ReadBuffer(FData.data(), LSize);
  FPosition = 0;
}

void TMemoryStream::SaveToStream(TStream& AStream) const {
  if (!FData.empty()) AStream.WriteBuffer(FData.data(), static_cast<std::int64_t>(FData.size()));
}

void TMemoryStream::LoadFromFile(const String& AFileName) {
  TFileStream LFile(AFileName, fmOpenRead);
  LoadFromStream(LFile);
}

void TMemoryStream::SaveToFile(const String& AFileName) const {
  TFileStream LFile(AFileName, fmCreate);
  SaveToStream(LFile);
}

// ---- TFileStream ------------------------------------------------------------------------------

TFileStream::TFileStream(const String& AFileName, TFileMode AMode) : FFileName(AFileName) {
  // O_CLOEXEC keeps the descriptor from passing into programs started by exec.
  int LFlags = O_CLOEXEC;
  switch (AMode) {
    case fmOpenRead:
      LFlags |= O_RDONLY;
      break;
    case fmOpenWrite:
      LFlags |= O_WRONLY;
      break;
    case fmOpenReadWrite:
      LFlags |= O_RDWR;
      break;
    case fmCreate:
      LFlags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
  }
  const std::string LPath = StringToUtf8(AFileName);
  do {
    // 0666 is the mode of a newly created file before the umask is applied.
    FHandle = ::open(LPath.c_str(), LFlags, 0666);
  } while (FHandle < 0 && errno == EINTR);
  if (FHandle < 0) {
    // errno is read at once, before any other call can change it.
    const String LReason = OsReason(errno);
    if (AMode == fmCreate) {
      throw EFCreateError(Format(u"Cannot create file \"%s\". %s", {AFileName, LReason}));
    }
    throw EFOpenError(Format(u"Cannot open file \"%s\". %s", {AFileName, LReason}));
  }
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

std::int64_t TFileStream::Read(void* ABuffer, std::int64_t ACount) {
  if (ACount <= 0) return 0;
  for (;;) {
    const ssize_t n = ::read(FHandle, ABuffer, static_cast<std::size_t>(ACount));
    // Short counts are returned as they are; only an interrupted call is retried.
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
  const int LWhence = AOrigin == soBeginning ? SEEK_SET
                      : AOrigin == soCurrent ? SEEK_CUR
                                             : SEEK_END;
  const off_t LPos = ::lseek(FHandle, static_cast<off_t>(AOffset), LWhence);
  if (LPos < 0) throw EStreamError(Format(u"Stream seek error: %s", {OsReason(errno)}));
  return LPos;
}

std::int64_t TFileStream::Size() {
  struct stat LSt {};
  // fstat gives the size without moving the position; when it fails, the seeking base version is
  // used.
  if (::fstat(FHandle, &LSt) != 0) return TStream::Size();
  return LSt.st_size;
}

void TFileStream::SetSize(std::int64_t ANewSize) {
  if (::ftruncate(FHandle, static_cast<off_t>(ANewSize)) != 0) {
    throw EWriteError(Format(u"Stream write error: %s", {OsReason(errno)}));
  }
}

// ---- TStringStream ----------------------------------------------------------------------------

TStringStream::TStringStream(const std::string& ABytes) : TMemoryStream() {
  // The bytes are copied one for one, with no text conversion.
  FData.assign(ABytes.begin(), ABytes.end());
}

std::string TStringStream::DataString() const {
  return std::string(FData.begin(), FData.end());
}

}  // namespace lanvex
