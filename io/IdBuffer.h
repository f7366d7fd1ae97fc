// TIdBuffer: the first-in, first-out byte store behind a connection's input and write buffering.
// Consuming moves a head index (O(1)); storage is compacted lazily once more than GrowthFactor
// bytes were consumed. Not thread-safe: one buffer belongs to the one thread serving its handler.
#pragma once

#include <cstdint>
#include <functional>

#include "base/IdExceptionCore.h"
#include "base/IdGlobal.h"

namespace lanvex {

class TStream;

LANVEX_EXCEPTION(EIdTooMuchDataInBuffer, EIdException, u"Too much data in buffer.");
LANVEX_EXCEPTION(EIdNotEnoughDataInBuffer, EIdException, u"");
inline constexpr char16_t RSNotEnoughDataInBuffer[] = u"Not enough data in buffer. (%d/%d)";

class TIdBuffer;
// Called after every removal with the count asked for (which may exceed what was buffered).
using TIdBufferBytesRemoved = std::function<void(TIdBuffer* ASender, std::int32_t ABytes)>;

class TIdBuffer {
 public:
  // Spare bytes added on growth, and the consumed prefix that triggers compaction.
  static constexpr std::int32_t Id_DefaultBufferGrowthFactor = 2048;
  // The content never exceeds a signed 32-bit count.
  static constexpr std::int64_t Id_MaxBufferSize = 2147483647;

  TIdBuffer();
  explicit TIdBuffer(TIdBufferBytesRemoved AOnBytesRemoved);
  explicit TIdBuffer(std::int32_t AGrowthFactor);
  // ALength < 0 adopts ABytes as storage; otherwise copies its first ALength bytes.
  TIdBuffer(TIdBytes ABytes, std::int32_t ALength);
  ~TIdBuffer();
  TIdBuffer(const TIdBuffer&) = delete;
  TIdBuffer& operator=(const TIdBuffer&) = delete;

  std::int32_t Size() const { return FSize; }
  std::int32_t Capacity() const { return static_cast<std::int32_t>(FBytes.size()); }
  void SetCapacity(std::int32_t AValue);
  std::int32_t GrowthFactor() const { return FGrowthFactor; }
  void SetGrowthFactor(std::int32_t AValue) { FGrowthFactor = AValue; }
  const IIdTextEncodingPtr& Encoding() const { return FByteEncoding; }
  void SetEncoding(IIdTextEncodingPtr AValue) { FByteEncoding = std::move(AValue); }
  const TIdBufferBytesRemoved& OnBytesRemoved() const { return FOnBytesRemoved; }
  void SetOnBytesRemoved(TIdBufferBytesRemoved AValue) { FOnBytesRemoved = std::move(AValue); }
  // Storage index of the first unconsumed byte (exposed for compaction checks).
  std::int32_t HeadIndex() const { return FHeadIndex; }
  // The content decoded with Encoding, not consumed.
  String AsString() const;

  void Clear();

  // Appends (ADestIndex = -1) or overwrites the content from position ADestIndex relative to
  // the head (the range must lie inside the content). ALength < 0 means up to the array's end.
  void Write(const TIdBytes& ABytes, std::int32_t ADestIndex = -1);
  void Write(const TIdBytes& ABytes, std::int32_t ALength, std::int32_t AOffset,
             std::int32_t ADestIndex = -1);
  void Write(const String& AString, const IIdTextEncodingPtr& AByteEncoding = nullptr,
             std::int32_t ADestIndex = -1);
  // AByteCount < 0: the rest of the stream; 0: the whole stream, rewound first.
  void Write(TStream& AStream, std::int64_t AByteCount = 0);
  // Network byte order (big-endian).
  void Write(std::uint8_t AValue, std::int32_t ADestIndex = -1);
  void Write(std::uint16_t AValue, std::int32_t ADestIndex = -1);
  void Write(std::uint32_t AValue, std::int32_t ADestIndex = -1);
  void Write(std::uint64_t AValue, std::int32_t ADestIndex = -1);
  void Write(const TIdIPv6Address& AValue, std::int32_t ADestIndex = -1);

  // AIndex = -1 reads at the head and consumes; AIndex >= 0 reads at that position relative to
  // the head and consumes nothing. Every form checks that the bytes are buffered.
  void ExtractToBytes(TIdBytes& VBytes, std::int32_t AByteCount = -1, bool AAppend = true,
                      std::int32_t AIndex = -1);
  String ExtractToString(std::int32_t AByteCount = -1,
                         const IIdTextEncodingPtr& AByteEncoding = nullptr);
  String Extract(std::int32_t AByteCount = -1, const IIdTextEncodingPtr& AByteEncoding = nullptr) {
    return ExtractToString(AByteCount, AByteEncoding);
  }
  void ExtractToStream(TStream& AStream, std::int32_t AByteCount = -1, std::int32_t AIndex = -1);
  void ExtractToIdBuffer(TIdBuffer& ABuffer, std::int32_t AByteCount = -1,
                         std::int32_t AIndex = -1);
  std::uint8_t ExtractToUInt8(std::int32_t AIndex = -1);
  std::uint16_t ExtractToUInt16(std::int32_t AIndex = -1);
  std::uint32_t ExtractToUInt32(std::int32_t AIndex = -1);
  std::uint64_t ExtractToUInt64(std::int32_t AIndex = -1);
  TIdIPv6Address ExtractToIPv6(std::int32_t AIndex = -1);
  std::uint8_t ExtractToByte(std::int32_t AIndex = -1) { return ExtractToUInt8(AIndex); }
  std::uint16_t ExtractToWord(std::int32_t AIndex = -1) { return ExtractToUInt16(AIndex); }
  std::uint32_t ExtractToLongWord(std::int32_t AIndex = -1) { return ExtractToUInt32(AIndex); }

  void Remove(std::int32_t AByteCount);
  void CompactHead(bool ACanShrink = true);

  // Position relative to the head of the first match at or after AStartPos, or -1.
  std::int32_t IndexOf(const TIdBytes& ABytes, std::int32_t AStartPos = 0) const;
  std::int32_t IndexOf(const String& AString, std::int32_t AStartPos = 0,
                       const IIdTextEncodingPtr& AByteEncoding = nullptr) const;
  std::int32_t IndexOf(std::uint8_t AByte, std::int32_t AStartPos = 0) const;
  std::uint8_t PeekByte(std::int32_t AIndex) const;

  void SaveToStream(TStream& AStream);

  // Direct view of the content (valid until the next change).
  const std::uint8_t* Data() const { return FBytes.data() + FHeadIndex; }

 private:
  const IIdTextEncoding& EncodingOr(const IIdTextEncodingPtr& AByteEncoding) const;
  void CheckCanAppend(std::int64_t ACount) const;
  void CheckAvailable(std::int32_t AByteCount, std::int32_t AIndex) const;
  void AppendRaw(const std::uint8_t* ASource, std::int32_t ACount);
  void WriteAt(const std::uint8_t* ASource, std::int32_t ACount, std::int32_t ADestIndex);
  template <class T>
  void WriteValue(T AValue, std::int32_t ADestIndex);
  template <class T>
  T ExtractValue(std::int32_t AIndex);

  TIdBytes FBytes;
  IIdTextEncodingPtr FByteEncoding;
  std::int32_t FGrowthFactor = Id_DefaultBufferGrowthFactor;
  std::int32_t FHeadIndex = 0;
  TIdBufferBytesRemoved FOnBytesRemoved;
  std::int32_t FSize = 0;
};

}  // namespace lanvex
