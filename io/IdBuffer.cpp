/*
 * Implements a byte queue held in one vector. The content is the FSize bytes starting at
 * FHeadIndex, and Capacity is the whole vector length, which includes the consumed prefix and any
 * spare tail. Writers append at the tail (AppendRaw, WriteValue, the stream Write) or overwrite
 * inside the content (WriteAt). Extractors read at the head and then call Remove, which only
 * advances FHeadIndex until more than GrowthFactor bytes have been consumed; CompactHead then
 * slides the content back to index 0. Every index a caller passes is relative to the head, so
 * Data() must be fetched again after any call that can compact or grow the storage.
 */
#include "io/IdBuffer.h"

#include <algorithm>
#include <cstring>

#include "platform/Streams.h"
#include "stack/IdStack.h"

namespace lanvex {

namespace {

// Puts the requested count and the buffered size into the message, so asking for 4 bytes when 3
// are buffered reports (4/3).
[[noreturn]] void RaiseNotEnoughData(std::int32_t ACount, std::int32_t ASize) {
  throw EIdNotEnoughDataInBuffer(Format(RSNotEnoughDataInBuffer, {ACount, ASize}));
}

}  // namespace

TIdBuffer::TIdBuffer() {
  // Every constructor delegates here, so each instance takes exactly one stack usage reference,
  // which the destructor releases.
  TIdStack::IncUsage();
}

TIdBuffer::TIdBuffer(TIdBufferBytesRemoved AOnBytesRemoved) : TIdBuffer() {
  FOnBytesRemoved = std::move(AOnBytesRemoved);
}

TIdBuffer::TIdBuffer(std::int32_t AGrowthFactor) : TIdBuffer() {
  FGrowthFactor = AGrowthFactor;
}

TIdBuffer::TIdBuffer(TIdBytes ABytes, std::int32_t ALength) : TIdBuffer() {
  // Adopting skips the copy but still runs the size limit check against the empty buffer, so an
  // array larger than Id_MaxBufferSize is refused before it is taken.
  if (ALength < 0) {
    CheckCanAppend(static_cast<std::int64_t>(ABytes.size()));
    FBytes = std::move(ABytes);
    FSize = static_cast<std::int32_t>(FBytes.size());
  } else {
    // Copies through the append path; a length past the array's end is cut down by ClippedLength.
    Write(ABytes, ALength, 0);
  }
}

TIdBuffer::~TIdBuffer() {
  Clear();
  TIdStack::DecUsage();
}

// The encoding is chosen in this order: the argument, then the buffer's own FByteEncoding, then
// whatever EncodingOrDefault supplies when that is unset.
const IIdTextEncoding& TIdBuffer::EncodingOr(const IIdTextEncodingPtr& AByteEncoding) const {
  if (AByteEncoding) return *AByteEncoding;
  return EncodingOrDefault(FByteEncoding);
}

String TIdBuffer::AsString() const {
  // An empty buffer returns an empty string without consulting any encoding.
  if (FSize == 0) return String();
  return EncodingOr(nullptr).GetString(Data(), FSize);
}

void TIdBuffer::Clear() {
  // Swapping with a fresh vector frees the allocation, where clear() alone would keep the vector's
  // capacity.
  TIdBytes().swap(FBytes);
  FHeadIndex = 0;
  FSize = 0;
}

void TIdBuffer::SetCapacity(std::int32_t AValue) {
  if (AValue < FSize) EIdException::Toss(u"Capacity cannot be smaller than Size");
  // Compacting first makes FBytes.size() count from the head, so the resize sets content plus free
  // room; growing fills the new bytes with zeros.
  CompactHead(true);
  FBytes.resize(static_cast<std::size_t>(AValue));
}

void TIdBuffer::CheckCanAppend(std::int64_t ACount) const {
  // The sum is taken in 64 bits, so FSize near the limit plus a large count cannot wrap before the
  // comparison.
  if (FSize + ACount > Id_MaxBufferSize) throw EIdTooMuchDataInBuffer();
}

void TIdBuffer::CheckAvailable(std::int32_t AByteCount, std::int32_t AIndex) const {
  // A negative index means the head. With FSize 10, index 8 and count 4 need bytes up to 12, so
  // this raises with (4/10).
  const std::int64_t LStart = AIndex < 0 ? 0 : AIndex;
  if (LStart + AByteCount > FSize) RaiseNotEnoughData(AByteCount, FSize);
}

void TIdBuffer::AppendRaw(const std::uint8_t* ASource, std::int32_t ACount) {
  if (ACount <= 0) return;
  CheckCanAppend(ACount);
  // An empty buffer replaces its storage with exactly the incoming bytes and restarts the head at
  // 0, dropping any leftover consumed space and spare room.
  if (FSize == 0) {
    FHeadIndex = 0;
    FBytes.assign(ASource, ASource + ACount);
    FSize = ACount;
    return;
  }
  // Compacting without shrinking puts the head at 0, so Capacity() - FSize is the real free room
  // at the tail. Example: FSize 100, capacity 120, ACount 50 and growth 2048 resize the storage to
  // 2198.
  CompactHead(false);
  if (Capacity() - FSize < ACount) {
    // The vector's own capacity still grows geometrically, so repeated appends stay amortised
    // O(1) even though the visible capacity only gains GrowthFactor spare bytes.
    FBytes.resize(static_cast<std::size_t>(FSize) + static_cast<std::size_t>(ACount) +
                  static_cast<std::size_t>(std::max(FGrowthFactor, 0)));
  }
  // Writing at index FSize is correct only because the head is 0 at this point.
  std::memcpy(FBytes.data() + FSize, ASource, static_cast<std::size_t>(ACount));
  FSize += ACount;
}

void TIdBuffer::WriteAt(const std::uint8_t* ASource, std::int32_t ACount, std::int32_t ADestIndex) {
  // Reached only with ADestIndex >= 0. Size and head stay the same, and the bytes in the range are
  // overwritten in place.
  if (ACount <= 0) return;
  // Widened to 64 bits so index plus count cannot overflow. With FSize 10, index 8 and count 2
  // fits, while count 3 raises.
  if (static_cast<std::int64_t>(ADestIndex) + ACount > FSize) {
    EIdException::Toss(u"Index out of bounds.");
  }
  std::memcpy(FBytes.data() + FHeadIndex + ADestIndex, ASource, static_cast<std::size_t>(ACount));
}

void TIdBuffer::Write(const TIdBytes& ABytes, std::int32_t ADestIndex) {
  Write(ABytes, -1, 0, ADestIndex);
}

void TIdBuffer::Write(const TIdBytes& ABytes, std::int32_t ALength, std::int32_t AOffset,
                      std::int32_t ADestIndex) {
  // ClippedLength treats AOffset as a 0-based index into ABytes. A 10-byte array with ALength -1
  // and AOffset 4 gives 6 bytes; a negative offset gives 0, so nothing is written.
  const std::int32_t n = ClippedLength(ABytes, ALength, AOffset);
  if (n == 0) return;
  if (ADestIndex < 0) {
    AppendRaw(ABytes.data() + AOffset, n);
  } else {
    WriteAt(ABytes.data() + AOffset, n, ADestIndex);
  }
}

void TIdBuffer::Write(const String& AString, const IIdTextEncodingPtr& AByteEncoding,
                      std::int32_t ADestIndex) {
  // An empty string is skipped before encoding, so no empty array reaches Write.
  if (AString.empty()) return;
  Write(EncodingOr(AByteEncoding).GetBytes(AString), ADestIndex);
}

void TIdBuffer::Write(TStream& AStream, std::int64_t AByteCount) {
  std::int64_t n;
  if (AByteCount == 0) {
    AStream.SetPosition(0);
    n = AStream.Size();
  } else {
    // A stream of 100 bytes positioned at 40 gives n = min(60, 30) = 30 for AByteCount 30, and all
    // 60 for a negative count.
    n = AStream.Size() - AStream.Position();
    if (AByteCount > 0) n = std::min(n, AByteCount);
  }
  if (n < 1) return;
  // The limit check comes before the cast, so LCount fits in int32 because FSize + n may not
  // exceed Id_MaxBufferSize.
  CheckCanAppend(n);
  // The head must be 0 because the stream reads straight into FBytes at index FSize.
  CompactHead(true);
  const std::int32_t LCount = static_cast<std::int32_t>(n);
  FBytes.resize(static_cast<std::size_t>(FSize) + static_cast<std::size_t>(LCount));
  const std::int64_t LGot = AStream.Read(FBytes.data() + FSize, LCount);
  // A stream that delivers fewer bytes than it claimed must not leave zeros in the content.
  FSize += static_cast<std::int32_t>(std::clamp<std::int64_t>(LGot, 0, LCount));
  // Trims the storage to the content, so no spare room is left after a stream write.
  FBytes.resize(static_cast<std::size_t>(FSize));
}

template <class T>
void TIdBuffer::WriteValue(T AValue, std::int32_t ADestIndex) {
  std::uint8_t LBytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // Most significant byte first: a uint16 of 0x1234 becomes 0x12 then 0x34.
    LBytes[i] = static_cast<std::uint8_t>(AValue >> (8 * (sizeof(T) - 1 - i)));
  }
  const std::int32_t LWidth = static_cast<std::int32_t>(sizeof(T));
  if (ADestIndex >= 0) {
    WriteAt(LBytes, LWidth, ADestIndex);
    return;
  }
  CheckCanAppend(LWidth);
  // The append path sets the storage length to exactly head plus content plus width, with no
  // compaction and no growth room, then copies after the existing content.
  FBytes.resize(static_cast<std::size_t>(FHeadIndex) + static_cast<std::size_t>(FSize) + sizeof(T));
  std::memcpy(FBytes.data() + FHeadIndex + FSize, LBytes, sizeof(T));
  FSize += LWidth;
}

void TIdBuffer::Write(std::uint8_t AValue, std::int32_t ADestIndex) {
  WriteValue(AValue, ADestIndex);
}
void TIdBuffer::Write(std::uint16_t AValue, std::int32_t ADestIndex) {
  WriteValue(AValue, ADestIndex);
}
void TIdBuffer::Write(std::uint32_t AValue, std::int32_t ADestIndex) {
  WriteValue(AValue, ADestIndex);
}
void TIdBuffer::Write(std::uint64_t AValue, std::int32_t ADestIndex) {
  WriteValue(AValue, ADestIndex);
}

void TIdBuffer::Write(const TIdIPv6Address& AValue, std::int32_t ADestIndex) {
  std::uint8_t LBytes[16];
  for (std::size_t i = 0; i < 8; ++i) {
    // Each of the eight 16-bit groups is stored high byte first, giving 16 bytes.
    LBytes[2 * i] = static_cast<std::uint8_t>(AValue[i] >> 8);
    LBytes[2 * i + 1] = static_cast<std::uint8_t>(AValue[i]);
  }
  if (ADestIndex >= 0) {
    WriteAt(LBytes, 16, ADestIndex);
  } else {
    AppendRaw(LBytes, 16);
  }
}

void TIdBuffer::ExtractToBytes(TIdBytes& VBytes, std::int32_t AByteCount, bool AAppend,
                               std::int32_t AIndex) {
  const std::int32_t LStart = AIndex < 0 ? 0 : AIndex;
  // A negative count means everything from the start position to the end of the content.
  if (AByteCount < 0) AByteCount = FSize - LStart;
  if (AByteCount <= 0) return;
  CheckAvailable(AByteCount, AIndex);
  // The swap shortcut applies only when consuming the whole content into an empty array in append
  // mode, with the content already starting at storage index 0.
  if (AIndex < 0 && AAppend && VBytes.empty() && AByteCount == FSize && FHeadIndex == 0) {
    // Everything into an empty array: the storage itself changes hands, nothing is copied.
    FBytes.resize(static_cast<std::size_t>(FSize));
    VBytes.swap(FBytes);
    // After the swap FBytes holds VBytes's former empty vector; replacing it with a fresh one
    // frees any allocation that vector carried.
    TIdBytes().swap(FBytes);
    FSize = 0;
    if (FOnBytesRemoved) FOnBytesRemoved(this, AByteCount);
    return;
  }
  const std::uint8_t* LSource = Data() + LStart;
  if (AAppend) {
    VBytes.insert(VBytes.end(), LSource, LSource + AByteCount);
  } else {
    const auto LCount = static_cast<std::size_t>(AByteCount);
    // Without AAppend the bytes overwrite VBytes from index 0. A longer VBytes keeps its remaining
    // tail, and a shorter one is grown to fit.
    if (VBytes.size() < LCount) VBytes.resize(LCount);
    std::memcpy(VBytes.data(), LSource, LCount);
  }
  // Reads at a given index leave the content untouched. Only head reads consume, and they fire
  // OnBytesRemoved through Remove.
  if (AIndex < 0) Remove(AByteCount);
}

String TIdBuffer::ExtractToString(std::int32_t AByteCount,
                                  const IIdTextEncodingPtr& AByteEncoding) {
  if (AByteCount < 0) AByteCount = FSize;
  if (AByteCount < 1) return String();
  CheckAvailable(AByteCount, -1);
  // Decoding must come before Remove, which may compact the storage and move what Data() points
  // to.
  String LResult = EncodingOr(AByteEncoding).GetString(Data(), AByteCount);
  Remove(AByteCount);
  return LResult;
}

void TIdBuffer::ExtractToStream(TStream& AStream, std::int32_t AByteCount, std::int32_t AIndex) {
  const std::int32_t LStart = AIndex < 0 ? 0 : AIndex;
  if (AByteCount < 0) AByteCount = FSize - LStart;
  if (AIndex < 0) CompactHead(true);
  if (AByteCount <= 0) return;
  CheckAvailable(AByteCount, AIndex);
  // The write uses the current head pointer and happens before Remove, which may move the content.
  AStream.WriteBuffer(Data() + LStart, AByteCount);
  if (AIndex < 0) Remove(AByteCount);
}

void TIdBuffer::ExtractToIdBuffer(TIdBuffer& ABuffer, std::int32_t AByteCount,
                                  std::int32_t AIndex) {
  TIdBytes LBytes;
  // Goes through a temporary array. A whole-content head read takes the storage by swap, so the
  // only copy is the one into ABuffer.
  ExtractToBytes(LBytes, AByteCount, true, AIndex);
  ABuffer.Write(LBytes);
}

template <class T>
T TIdBuffer::ExtractValue(std::int32_t AIndex) {
  const std::int32_t LWidth = static_cast<std::int32_t>(sizeof(T));
  CheckAvailable(LWidth, AIndex);
  const std::uint8_t* LSource = Data() + (AIndex < 0 ? 0 : AIndex);
  T LValue = 0;
  // Each byte is shifted in from the right, so the first buffered byte ends up most significant:
  // 0x12, 0x34 read as uint16 gives 0x1234.
  for (std::size_t i = 0; i < sizeof(T); ++i) LValue = static_cast<T>((LValue << 8) | LSource[i]);
  if (AIndex < 0) Remove(LWidth);
  return LValue;
}

std::uint8_t TIdBuffer::ExtractToUInt8(std::int32_t AIndex) {
  return ExtractValue<std::uint8_t>(AIndex);
}
std::uint16_t TIdBuffer::ExtractToUInt16(std::int32_t AIndex) {
  return ExtractValue<std::uint16_t>(AIndex);
}
std::uint32_t TIdBuffer::ExtractToUInt32(std::int32_t AIndex) {
  return ExtractValue<std::uint32_t>(AIndex);
}
std::uint64_t TIdBuffer::ExtractToUInt64(std::int32_t AIndex) {
  return ExtractValue<std::uint64_t>(AIndex);
}

TIdIPv6Address TIdBuffer::ExtractToIPv6(std::int32_t AIndex) {
  CheckAvailable(16, AIndex);
  const std::uint8_t* LSource = Data() + (AIndex < 0 ? 0 : AIndex);
  TIdIPv6Address LResult{};
  for (std::size_t i = 0; i < 8; ++i) {
    // Mirrors the IPv6 Write: two bytes per group, high byte first.
    LResult[i] = static_cast<std::uint16_t>((LSource[2 * i] << 8) | LSource[2 * i + 1]);
  }
  if (AIndex < 0) Remove(16);
  return LResult;
}

void TIdBuffer::Remove(std::int32_t AByteCount) {
  // A negative count removes nothing and fires no event.
  if (AByteCount < 0) return;
  if (AByteCount < FSize) {
    FHeadIndex += AByteCount;
    FSize -= AByteCount;
    // Consumed bytes stay in storage until the head passes GrowthFactor. With the default 2048,
    // twenty-one removals of 100 bytes move the head to 2100 and trigger compaction.
    if (FHeadIndex > FGrowthFactor) CompactHead(true);
  } else {
    // Removing as many bytes as are buffered, or more, clears the buffer and frees its storage.
    Clear();
  }
  if (FOnBytesRemoved) FOnBytesRemoved(this, AByteCount);
}

void TIdBuffer::CompactHead(bool ACanShrink) {
  if (FHeadIndex <= 0) return;
  // memmove is used because the source and destination ranges may overlap.
  std::memmove(FBytes.data(), FBytes.data() + FHeadIndex, static_cast<std::size_t>(FSize));
  FHeadIndex = 0;
  // Shrinks only when the spare room exceeds GrowthFactor. With 10 bytes of content, 5000 bytes of
  // storage and the default 2048, the storage is cut to 2058.
  if (ACanShrink && Capacity() - FSize > FGrowthFactor) {
    FBytes.resize(static_cast<std::size_t>(FSize) +
                  static_cast<std::size_t>(std::max(FGrowthFactor, 0)));
  }
}

std::int32_t TIdBuffer::IndexOf(const TIdBytes& ABytes, std::int32_t AStartPos) const {
  // An empty buffer returns -1 before the argument checks run, so even an empty terminator is
  // accepted there.
  if (FSize <= 0) return -1;
  if (ABytes.empty()) EIdException::Toss(u"Buffer terminator must be specified.");
  if (AStartPos < 0 || AStartPos >= FSize) EIdException::Toss(u"Buffer start position is invalid.");
  const std::int32_t LLen = static_cast<std::int32_t>(ABytes.size());
  const std::uint8_t* LBase = Data();
  const std::uint8_t LFirst = ABytes[0];
  std::int32_t LPos = AStartPos;
  // If the pattern is longer than the content from AStartPos, LLast is below LPos and the loop
  // never runs.
  const std::int32_t LLast = FSize - LLen;  // last candidate start
  while (LPos <= LLast) {
    // memchr finds the next candidate first byte, then memcmp checks the remaining LLen - 1 bytes.
    // With content "abcab", pattern "ab" and start 1, memchr finds 'a' at 3, the 'b' matches, and
    // the result is 3.
    const void* LHit =
        std::memchr(LBase + LPos, LFirst, static_cast<std::size_t>(LLast - LPos) + 1);
    if (LHit == nullptr) return -1;
    LPos = static_cast<std::int32_t>(static_cast<const std::uint8_t*>(LHit) - LBase);
    if (std::memcmp(LBase + LPos + 1, ABytes.data() + 1, static_cast<std::size_t>(LLen - 1)) == 0) {
      return LPos;
    }
    ++LPos;
  }
  return -1;
}

std::int32_t TIdBuffer::IndexOf(const String& AString, std::int32_t AStartPos,
                                const IIdTextEncodingPtr& AByteEncoding) const {
  // Checked before encoding, so an empty buffer never encodes AString.
  if (FSize <= 0) return -1;
  return IndexOf(EncodingOr(AByteEncoding).GetBytes(AString), AStartPos);
}

std::int32_t TIdBuffer::IndexOf(std::uint8_t AByte, std::int32_t AStartPos) const {
  if (FSize <= 0) return -1;
  if (AStartPos < 0 || AStartPos >= FSize) EIdException::Toss(u"Buffer start position is invalid.");
  const void* LHit =
      std::memchr(Data() + AStartPos, AByte, static_cast<std::size_t>(FSize - AStartPos));
  // The hit pointer minus Data() gives a position relative to the head, not a storage index.
  return LHit == nullptr
             ? -1
             : static_cast<std::int32_t>(static_cast<const std::uint8_t*>(LHit) - Data());
}

std::uint8_t TIdBuffer::PeekByte(std::int32_t AIndex) const {
  if (FSize == 0) EIdException::Toss(u"No bytes in buffer.");
  if (AIndex < 0 || AIndex >= FSize) EIdException::Toss(u"Index out of bounds.");
  // Reads without consuming, at a position relative to the head.
  return Data()[AIndex];
}

void TIdBuffer::SaveToStream(TStream& AStream) {
  // Compacts without shrinking, then writes the content without consuming it.
  CompactHead(false);
  if (FSize > 0) AStream.WriteBuffer(Data(), FSize);
}

}  // namespace lanvex
