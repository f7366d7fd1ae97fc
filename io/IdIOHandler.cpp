#include "io/IdIOHandler.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/Classes.h"
#include "platform/ScopeGuard.h"
#include "platform/StackPages.h"
#include "platform/Streams.h"
#include "stack/IdStack.h"

namespace lanvex {

namespace {

constexpr std::uint8_t Id_CR = 13;
constexpr std::uint8_t Id_LF = 10;
constexpr Char Id_BS = 8;
constexpr Char Id_TAB = 9;
constexpr Char Id_ESC = 27;
constexpr char16_t Id_CRLF[] = u"\r\n";
constexpr char16_t RSNoIOHandlerInstalled[] = u"No IOHandler of type %s is installed.";

bool IsExistingFile(const String& AFile) {
  struct stat info {};
  return ::stat(StringToUtf8(AFile).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

template <class T>
T FromBigEndian(const TIdBytes& ABytes) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | ABytes[i]);
  return value;
}

template <class T>
T FromHostOrder(const TIdBytes& ABytes) {
  T value;
  std::memcpy(&value, ABytes.data(), sizeof(T));
  return value;
}

template <class T>
TIdBytes ToWire(T AValue, bool AConvert) {
  TIdBytes bytes(sizeof(T));
  if (AConvert) {
    using U = std::make_unsigned_t<T>;
    const U value = static_cast<U>(AValue);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      bytes[i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
    }
  } else {
    std::memcpy(bytes.data(), &AValue, sizeof(T));
  }
  return bytes;
}

}  // namespace

// --- TIdStreamAccess ---------------------------------------------------------------------------

std::int32_t TIdStreamAccess::ReadBytes(TStream& AStream, TIdBytes& VBytes, std::int32_t ACount,
                                        std::int32_t AOffset) {
  std::int64_t count = ACount;
  if (count < 0) count = std::max<std::int64_t>(AStream.Size() - AStream.Position(), 0);
  count = std::min<std::int64_t>(count, std::numeric_limits<std::int32_t>::max());
  if (count == 0) return 0;
  const std::size_t needed = static_cast<std::size_t>(AOffset) + static_cast<std::size_t>(count);
  if (VBytes.size() < needed) VBytes.resize(needed);
  return static_cast<std::int32_t>(AStream.Read(VBytes.data() + AOffset, count));
}

std::int32_t TIdStreamAccess::Write(TStream& AStream, const TIdBytes& ABytes, std::int32_t ACount,
                                    std::int32_t AOffset) {
  const std::int32_t count = ClippedLength(ABytes, ACount, AOffset);
  if (count <= 0) return 0;
  return static_cast<std::int32_t>(AStream.Write(ABytes.data() + AOffset, count));
}

std::int64_t TIdStreamAccess::Seek(TStream& AStream, std::int64_t AOffset, TSeekOrigin AOrigin) {
  return AStream.Seek(AOffset, AOrigin);
}

// --- Construction ------------------------------------------------------------------------------

TIdIOHandler::TIdIOHandler(TComponent* AOwner) : TIdComponent(AOwner) {
  FInputBuffer = std::make_unique<TIdBuffer>(
      [this](TIdBuffer*, std::int32_t ACount) { InputBytesConsumed(ACount); });
  EnsureTextEncoding(FDefStringEncoding, ekASCII);
}

TIdIOHandler::~TIdIOHandler() {
  // Descendants close their own source first; here only the base state is released.
  FOpened = false;
  FWriteBuffer.reset();
  FInputBuffer.reset();
}

void TIdIOHandler::InputBytesConsumed(std::int32_t AByteCount) {
  DoWork(wmRead, AByteCount);
}

String TIdIOHandler::Destination() const {
  return FDestination;
}

void TIdIOHandler::SetDestination(const String& AValue) {
  FDestination = AValue;
  const std::size_t colon = AValue.rfind(u':');
  if (colon == String::npos) {
    FHost = AValue;
  } else {
    FHost = AValue.substr(0, colon);
    FPort = StrToIntDef(StringView(AValue).substr(colon + 1), FPort);
  }
}

void TIdIOHandler::BeforeDestruction() {
  try {
    Close();
  } catch (...) {
    // An intercept failing while the handler goes must not stop the destruction.
  }
  TIdComponent::BeforeDestruction();
}

void TIdIOHandler::SetIntercept(TIdConnectionIntercept* AValue) {
  FIntercept.Set(this, AValue);
}

void TIdIOHandler::Notification(TComponent* AComponent, TOperation AOperation) {
  TIdComponent::Notification(AComponent, AOperation);
  FIntercept.Removed(AComponent, AOperation);
}

void TIdIOHandler::SetDefStringEncoding(IIdTextEncodingPtr AValue) {
  FDefStringEncoding = std::move(AValue);
  EnsureTextEncoding(FDefStringEncoding);
}

const IIdTextEncoding& TIdIOHandler::EncodingOr(const IIdTextEncodingPtr& AByteEncoding) const {
  return AByteEncoding ? *AByteEncoding : EncodingOrDefault(FDefStringEncoding);
}

// --- State -------------------------------------------------------------------------------------

bool TIdIOHandler::Connected() {
  CheckForDisconnect(false, false);
  return FOpened &&
         ((FInputBuffer && !FClosedGracefully) || (FInputBuffer && FInputBuffer->Size() > 0));
}

bool TIdIOHandler::CheckForDataOnSource(int ATimeout) {
  const std::int32_t before = FInputBuffer->Size();
  if (!Connected()) return false;
  if (FInputBuffer->Size() > before) return true;
  return FillInputBuffer(false, ATimeout, false) > 0;
}

void TIdIOHandler::Open() {
  FOpened = false;
  FClosedGracefully = false;
  WriteBufferClear();
  FInputBuffer->Clear();
  FOpened = true;
}

void TIdIOHandler::Close() {
  TScopeGuard closed([this] {
    FOpened = false;
    WriteBufferClear();
  });
  if (FIntercept != nullptr) FIntercept->Disconnect();
}

bool TIdIOHandler::Readable(int) {
  return false;
}

void TIdIOHandler::RaiseClosedGracefully() {
  throw EIdConnClosedGracefully();
}

// --- Filling the input buffer ------------------------------------------------------------------

std::int32_t TIdIOHandler::FillInputBuffer(bool ARaiseExceptionIfDisconnected, int ATimeout,
                                           bool ARaiseOnTimeout) {
  if (ATimeout == Id_TimeoutDefault) {
    ATimeout = FReadTimeOut;
    if (ATimeout == Id_TimeoutDefault || ATimeout == 0) ATimeout = Id_TimeoutInfinite;
  }
  std::int32_t result = 0;
  CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
  if (!HasSource()) {
    if (ARaiseExceptionIfDisconnected) throw EIdNotConnected();
    return 0;
  }
  if (FReadDeadline != 0) {
    const std::uint64_t now = TickCount64();
    const std::uint64_t left = FReadDeadline > now ? FReadDeadline - now : 0;
    if (left == 0) {
      if (ARaiseOnTimeout) throw EIdReadTimeout();
      return -1;
    }
    if (ATimeout < 0 || static_cast<std::uint64_t>(ATimeout) > left) {
      ATimeout = static_cast<int>(std::min<std::uint64_t>(left, INT32_MAX));
    }
  }
  std::int32_t count;
  do {
    count = 0;
    if (!WaitToReceiveOrRelease(ATimeout)) {
      if (ARaiseOnTimeout) throw EIdReadTimeout();
      return -1;
    }
    if (!FOpened) {
      if (ARaiseExceptionIfDisconnected) throw EIdNotConnected();
    } else if (!HasSource()) {
      if (ARaiseExceptionIfDisconnected) throw EIdClosedSocket();
    } else {
      const std::size_t maxChunk = static_cast<std::size_t>(std::max(FRecvBufferSize, 1));
      // One chunk per handler, not per receive: the hot path neither allocates nor zero-fills.
      // It starts small and grows (fourfold, up to the receive size) whenever a receive fills
      // it, so that the many idle connections of a server that get short requests stay small.
      if (FRecvChunk.empty() || FRecvChunk.size() > maxChunk) {
        FRecvChunk.assign(std::min(Id_FirstRecvChunkSize, maxChunk), 0);
      }
      const std::size_t chunkSize = FRecvChunk.size();
      count = ReceiveChunk(FRecvChunk);
      if (count > 0) {
        count = std::min(count, static_cast<std::int32_t>(chunkSize));
        if (static_cast<std::size_t>(count) == chunkSize && chunkSize < maxChunk) {
          // Copied first: the received bytes are still to be buffered below.
          TIdBytes grown(std::min(chunkSize * 4, maxChunk), 0);
          std::copy_n(FRecvChunk.begin(), count, grown.begin());
          FRecvChunk.swap(grown);
        }
        if (FIntercept != nullptr) {
          TIdBytes chunk(FRecvChunk.begin(), FRecvChunk.begin() + count);
          FIntercept->Receive(chunk);
          count = static_cast<std::int32_t>(chunk.size());
          FInputBuffer->Write(chunk);
        } else {
          FInputBuffer->Write(FRecvChunk, count, 0);
        }
      }
    }
    if (count < 0) {
      const int error = TriageError(count);
      if (error == Id_TransferTimedOut) {
        if (ARaiseOnTimeout) throw EIdReadTimeout();
        return -1;
      }
      FClosedGracefully = true;
      Close();
      if (ARaiseExceptionIfDisconnected && FInputBuffer->Size() == 0) RaiseTransferError(error);
      count = 0;
    }
    if (count == 0) FClosedGracefully = true;
    CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
    result = count;
  } while (count == 0 && HasSource());
  return result;
}

bool TIdIOHandler::WaitToReceiveOrRelease(int ATimeout) {
  if (!FReleaseWhenIdle) return WaitToReceive(ATimeout);
  FReleaseWhenIdle = false;
  const bool LGraceIsAll = ATimeout >= 0 && ATimeout <= Id_IdleGrace;
  const std::uint64_t LStart = TickCount64();
  if (WaitToReceive(LGraceIsAll ? ATimeout : Id_IdleGrace)) return true;
  if (LGraceIsAll) return false;
  TIdBytes().swap(FRecvChunk);
  ReleaseStackBelowCaller();
  if (ATimeout < 0) return WaitToReceive(ATimeout);
  const std::uint64_t LSpent = std::min<std::uint64_t>(TicksSince(LStart), ATimeout);
  return WaitToReceive(ATimeout - static_cast<int>(LSpent));
}

// --- Reading lines -----------------------------------------------------------------------------

String TIdIOHandler::ReadLn(const IIdTextEncodingPtr& AByteEncoding) {
  return ReadLn(u"\n", Id_TimeoutDefault, -1, AByteEncoding);
}

String TIdIOHandler::ReadLn(const String& ATerminator, const IIdTextEncodingPtr& AByteEncoding) {
  return ReadLn(ATerminator, Id_TimeoutDefault, -1, AByteEncoding);
}

const TIdBytes& TIdIOHandler::TerminatorBytes(const String& ATerminator,
                                              const IIdTextEncodingPtr& AEncoding) {
  if (FLastTerminatorEncoding != AEncoding || FLastTerminator != ATerminator) {
    FLastTerminatorBytes = EncodingOrDefault(AEncoding).GetBytes(ATerminator);
    FLastTerminator = ATerminator;
    FLastTerminatorEncoding = AEncoding;
  }
  return FLastTerminatorBytes;
}

String TIdIOHandler::ReadLn(const String& ATerminator, int ATimeout, std::int32_t AMaxLineLength,
                            const IIdTextEncodingPtr& AByteEncoding) {
  const IIdTextEncodingPtr& encoding = EncodingPtrOr(AByteEncoding);
  if (AMaxLineLength < 0) AMaxLineLength = FMaxLineLength;
  const String terminator = ATerminator.empty() ? String(u"\n") : ATerminator;
  const bool lfTerminator = terminator == u"\n";
  // A reference: nothing that runs while this line is read asks for another terminator.
  const TIdBytes& term = TerminatorBytes(terminator, encoding);
  const std::int32_t termLen = static_cast<std::int32_t>(term.size());
  FReadLnSplit = false;
  FReadLnTimedOut = false;
  std::int32_t termPos = -1;
  std::int32_t startPos = 0;
  const std::uint64_t start = TickCount64();
  // Bytes of the line before termPos (or before the unsearched tail) that are not its line end.
  auto lineLength = [&](std::int32_t AEnd) {
    const bool crBefore = lfTerminator && AEnd > 0 && AEnd <= FInputBuffer->Size() &&
                          FInputBuffer->Data()[AEnd - 1] == Id_CR;
    return crBefore ? AEnd - 1 : AEnd;
  };
  do {
    const std::int32_t size = FInputBuffer->Size();
    if (size > 0) {
      termPos = startPos < size ? FInputBuffer->IndexOf(term, startPos) : -1;
      // The next search starts where a terminator split across two receives could begin.
      startPos = std::max(size - (termLen - 1), 0);
    }
    if (AMaxLineLength > 0) {
      // Without a terminator yet, the line is at least as long as the bytes that cannot belong
      // to one (a final CR may still become the CR of CR LF).
      const std::int32_t length = termPos >= 0 ? lineLength(termPos) : lineLength(startPos);
      if (length > AMaxLineLength) {
        if (FMaxLineAction == maException) throw EIdReadLnMaxLineLengthExceeded();
        FReadLnSplit = true;
        return FInputBuffer->ExtractToString(AMaxLineLength, encoding);
      }
    }
    if (termPos == -1) {
      CheckForDisconnect(true, true);
      bool timedOut = FillInputBuffer(true, ATimeout, false) == -1;
      if (!timedOut && ATimeout >= 0 && TicksSince(start) >= static_cast<std::uint64_t>(ATimeout)) {
        timedOut = true;
      }
      if (timedOut) {
        FReadLnTimedOut = true;
        return String();
      }
    }
  } while (termPos == -1);
  const std::int32_t length = lineLength(termPos);
  String result = length > 0 ? encoding->GetString(FInputBuffer->Data(), length) : String();
  FInputBuffer->Remove(termPos + termLen);
  return result;
}

String TIdIOHandler::ReadLnWait(int AFailCount, const IIdTextEncodingPtr& AByteEncoding) {
  for (int attempt = 0; attempt < AFailCount; ++attempt) {
    String line = Trim(ReadLn(AByteEncoding));
    if (!line.empty()) return line;
    if (FReadLnTimedOut) throw EIdReadTimeout();
  }
  throw EIdReadLnWaitMaxAttemptsExceeded();
}

// --- Reading bytes -----------------------------------------------------------------------------

void TIdIOHandler::WaitForBuffered(std::int32_t AByteCount) {
  while (FInputBuffer->Size() < AByteCount) {
    if (FillInputBuffer(false, Id_TimeoutDefault, true) > 0 && FInputBuffer->Size() >= AByteCount) {
      break;
    }
    CheckForDisconnect(true, true);
  }
}

void TIdIOHandler::ReadBytes(TIdBytes& VBuffer, std::int32_t AByteCount, bool AAppend) {
  if (AByteCount > 0) {
    WaitForBuffered(AByteCount);
    FInputBuffer->ExtractToBytes(VBuffer, AByteCount, AAppend);
  } else if (AByteCount < 0) {
    if (FInputBuffer->Size() == 0) {
      FillInputBuffer(false, Id_TimeoutDefault, false);
      CheckForDisconnect(true, true);
    }
    FInputBuffer->ExtractToBytes(VBuffer, -1, AAppend);
  }
}

String TIdIOHandler::ReadString(std::int32_t ABytes, const IIdTextEncodingPtr& AByteEncoding) {
  if (ABytes <= 0) return String();
  WaitForBuffered(ABytes);
  return FInputBuffer->ExtractToString(ABytes, EncodingPtrOr(AByteEncoding));
}

std::uint8_t TIdIOHandler::ReadByte() {
  WaitForBuffered(1);
  return FInputBuffer->ExtractToUInt8();
}

namespace {
template <class T>
T ReadValue(TIdIOHandler& AHandler, bool AConvert) {
  TIdBytes bytes;
  AHandler.ReadBytes(bytes, sizeof(T), false);
  return AConvert ? FromBigEndian<T>(bytes) : FromHostOrder<T>(bytes);
}
}  // namespace

std::int16_t TIdIOHandler::ReadInt16(bool AConvert) {
  return ReadValue<std::int16_t>(*this, AConvert);
}
std::uint16_t TIdIOHandler::ReadUInt16(bool AConvert) {
  return ReadValue<std::uint16_t>(*this, AConvert);
}
std::int32_t TIdIOHandler::ReadInt32(bool AConvert) {
  return ReadValue<std::int32_t>(*this, AConvert);
}
std::uint32_t TIdIOHandler::ReadUInt32(bool AConvert) {
  return ReadValue<std::uint32_t>(*this, AConvert);
}
std::int64_t TIdIOHandler::ReadInt64(bool AConvert) {
  return ReadValue<std::int64_t>(*this, AConvert);
}
std::uint64_t TIdIOHandler::ReadUInt64(bool AConvert) {
  return ReadValue<std::uint64_t>(*this, AConvert);
}

// --- Reading streams ---------------------------------------------------------------------------

void TIdIOHandler::TakeFromInput(TStream* AStream, std::int32_t AByteCount) {
  if (AByteCount <= 0) return;
  if (AStream != nullptr) {
    FInputBuffer->ExtractToStream(*AStream, AByteCount);
  } else {
    FInputBuffer->Remove(AByteCount);
  }
}

void TIdIOHandler::ReadStreamChunks(TStream* AStream, std::int64_t& VCount, bool AUntilDisconnect) {
  const std::int32_t chunkSize = std::max(FRecvBufferSize, 1);
  for (;;) {
    std::int32_t i = AUntilDisconnect
                         ? chunkSize
                         : static_cast<std::int32_t>(std::min<std::int64_t>(VCount, chunkSize));
    if (i < 1) break;
    bool ended = false;
    try {
      WaitForBuffered(i);
    } catch (const EIdConnClosedGracefully&) {
      if (!AUntilDisconnect) {
        TakeFromInput(AStream, std::min(i, FInputBuffer->Size()));
        throw;
      }
      ended = true;
    } catch (const EIdSocketError& E) {
      const int error = E.LastError();
      const bool peerGone =
          error == Id_WSAECONNABORTED || error == Id_WSAECONNRESET || error == Id_WSAESHUTDOWN;
      if (!AUntilDisconnect || !peerGone) {
        TakeFromInput(AStream, std::min(i, FInputBuffer->Size()));
        throw;
      }
      ended = true;
    } catch (...) {
      TakeFromInput(AStream, std::min(i, FInputBuffer->Size()));
      throw;
    }
    i = std::min(i, FInputBuffer->Size());
    TakeFromInput(AStream, i);
    VCount -= i;
    if (ended) break;
  }
}

void TIdIOHandler::ReadStream(TStream* AStream, std::int64_t AByteCount,
                              bool AReadUntilDisconnect) {
  std::int64_t count = AByteCount;
  if (AByteCount == -1 && !AReadUntilDisconnect) {
    count = FLargeStream ? ReadInt64() : static_cast<std::int64_t>(ReadInt32());
  }
  if (count < -1) throw EIdIOHandlerInvalidByteCount();
  if (AStream != nullptr && count >= 0) {
    const std::int64_t position = AStream->Position();
    if (position > std::numeric_limits<std::int64_t>::max() - count) {
      throw EIdIOHandlerStreamDataTooLarge();
    }
    const std::int64_t presize = position + std::min(count, Id_MaxReadPresize);
    if (presize > AStream->Size()) {
      AStream->SetSize(presize);
      if (AStream->Position() != position) AStream->SetPosition(position);
    }
  }
  const bool untilDisconnect = count < 0;
  BeginWork(wmRead, untilDisconnect ? 0 : count);
  TScopeGuard ended([&] {
    EndWork(wmRead);
    if (AStream != nullptr && AStream->Size() > AStream->Position()) {
      AStream->SetSize(AStream->Position());
    }
  });
  const std::int32_t buffered = FInputBuffer->Size();
  if (buffered > 0) {
    const std::int32_t take =
        untilDisconnect ? buffered
                        : static_cast<std::int32_t>(std::min<std::int64_t>(count, buffered));
    TakeFromInput(AStream, take);
    if (!untilDisconnect) count -= take;
  }
  ReadStreamChunks(AStream, count, untilDisconnect);
}

// --- Capture -----------------------------------------------------------------------------------

void TIdIOHandler::Capture(TPersistent* ADest, const IIdTextEncodingPtr& AByteEncoding) {
  std::int32_t count = 0;
  CaptureLines(ADest, count, AByteEncoding, true, u".");
}

void TIdIOHandler::Capture(TPersistent* ADest, const String& ADelim, bool AUsesDotTransparency,
                           const IIdTextEncodingPtr& AByteEncoding) {
  std::int32_t count = 0;
  CaptureLines(ADest, count, AByteEncoding, AUsesDotTransparency, ADelim);
}

void TIdIOHandler::Capture(TPersistent* ADest, std::int32_t& VLineCount, const String& ADelim,
                           bool AUsesDotTransparency, const IIdTextEncodingPtr& AByteEncoding) {
  CaptureLines(ADest, VLineCount, AByteEncoding, AUsesDotTransparency, ADelim);
}

void TIdIOHandler::CaptureLines(TPersistent* ADest, std::int32_t& VLineCount,
                                const IIdTextEncodingPtr& AByteEncoding, bool AUsesDotTransparency,
                                const String& ADelim) {
  auto* lines = dynamic_cast<TStrings*>(ADest);
  auto* stream = dynamic_cast<TStream*>(ADest);
  if (lines == nullptr && stream == nullptr) throw EIdObjectTypeNotSupported();
  const IIdTextEncodingPtr& encoding = EncodingPtrOr(AByteEncoding);
  VLineCount = 0;
  BeginWork(wmRead, 0);
  TScopeGuard ended([&] { EndWork(wmRead); });
  for (;;) {
    String line = ReadLn(encoding);
    // A timed-out read is not the end of the block: the lines so far are incomplete.
    if (FReadLnTimedOut) throw EIdReadTimeout();
    if (line == ADelim) break;
    if (FMaxCapturedLines > 0 && VLineCount > FMaxCapturedLines) {
      throw EIdMaxCaptureLineExceeded();
    }
    if (AUsesDotTransparency && line.size() >= 2 && line[0] == u'.' && line[1] == u'.') {
      line.erase(0, 1);
    }
    ++VLineCount;
    if (lines != nullptr) {
      lines->Add(line);
    } else {
      const TIdBytes bytes = encoding->GetBytes(line + Id_CRLF);
      TIdStreamAccess::Write(*stream, bytes);
    }
  }
}

String TIdIOHandler::InputBufferAsString(const IIdTextEncodingPtr& AByteEncoding) {
  return FInputBuffer->ExtractToString(-1, EncodingPtrOr(AByteEncoding));
}

void TIdIOHandler::InputBufferToStream(TStream& AStream, std::int32_t AByteCount) {
  FInputBuffer->ExtractToStream(AStream, AByteCount);
}

// --- Further reads -----------------------------------------------------------------------------

String TIdIOHandler::ReadLnSplit(bool& AWasSplit, const String& ATerminator, int ATimeout,
                                 std::int32_t AMaxLineLength,
                                 const IIdTextEncodingPtr& AByteEncoding) {
  const TIdMaxLineAction saved = FMaxLineAction;
  FMaxLineAction = maSplit;
  String result;
  {
    TScopeGuard restore([&] { FMaxLineAction = saved; });
    result = ReadLn(ATerminator, ATimeout, AMaxLineLength, AByteEncoding);
  }
  AWasSplit = FReadLnSplit;
  return result;
}

String TIdIOHandler::ReadLnRFC(bool& VMsgEnd, const IIdTextEncodingPtr& AByteEncoding) {
  return ReadLnRFC(VMsgEnd, u"\n", u".", AByteEncoding);
}

String TIdIOHandler::ReadLnRFC(bool& VMsgEnd, const String& ALineTerminator, const String& ADelim,
                               const IIdTextEncodingPtr& AByteEncoding) {
  String line = ReadLn(ALineTerminator, AByteEncoding);
  if (line == ADelim) {
    VMsgEnd = true;
    return line;
  }
  VMsgEnd = false;
  if (line.size() >= 2 && line[0] == u'.' && line[1] == u'.') line.erase(0, 1);
  return line;
}

Char TIdIOHandler::ReadChar(const IIdTextEncodingPtr& AByteEncoding) {
  const IIdTextEncoding& encoding = EncodingOr(AByteEncoding);
  const std::int32_t maxBytes = std::max(encoding.GetMaxByteCount(2), 1);
  std::uint8_t bytes[16];
  const std::int32_t limit = std::min<std::int32_t>(maxBytes, sizeof(bytes));
  Char chars[2] = {0, 0};
  std::int32_t count = 0;
  std::int32_t decoded = 0;
  while (count < limit) {
    bytes[count++] = ReadByte();
    decoded = encoding.GetChars(bytes, count, chars, 2);
    if (decoded >= 1 && chars[0] != 0xFFFD && (decoded < 2 || chars[1] != 0xFFFD)) break;
  }
  return decoded >= 1 ? chars[0] : Char(0xFFFD);
}

void TIdIOHandler::ReadStrings(TStrings& ADest, std::int32_t AReadLinesCount,
                               const IIdTextEncodingPtr& AByteEncoding) {
  if (AReadLinesCount < 0) AReadLinesCount = ReadInt32(true);
  for (std::int32_t i = 0; i < AReadLinesCount; ++i) {
    String line = ReadLn(AByteEncoding);
    if (FReadLnTimedOut) throw EIdReadTimeout();
    ADest.Add(line);
  }
}

String TIdIOHandler::WaitFor(const String& AString, bool ARemoveFromBuffer, bool AInclusive,
                             const IIdTextEncodingPtr& AByteEncoding, int ATimeout) {
  const IIdTextEncodingPtr& encoding = EncodingPtrOr(AByteEncoding);
  const TIdBytes marker = encoding->GetBytes(AString);
  const std::int32_t length = static_cast<std::int32_t>(marker.size());
  if (length == 0) EIdException::Toss(u"Buffer terminator must be specified.");
  std::int32_t startPos = 0;
  std::int32_t pos = -1;
  for (;;) {
    if (startPos < FInputBuffer->Size()) pos = FInputBuffer->IndexOf(marker, startPos);
    if (pos >= 0) break;
    startPos = std::max(FInputBuffer->Size() - length + 1, 0);
    FillInputBuffer(true, ATimeout, true);
  }
  if (AInclusive && ARemoveFromBuffer) {
    return FInputBuffer->ExtractToString(pos + length, encoding);
  }
  String result = FInputBuffer->ExtractToString(pos, encoding);
  if (ARemoveFromBuffer) FInputBuffer->Remove(length);
  if (AInclusive) result += AString;
  return result;
}

String TIdIOHandler::AllData(const IIdTextEncodingPtr& AByteEncoding) {
  String result;
  BeginWork(wmRead, 0);
  TScopeGuard ended([&] { EndWork(wmRead); });
  if (!Connected()) return result;
  try {
    while (FillInputBuffer(false, 250, false) != 0) {
    }
  } catch (...) {
    // Whatever ended the stream, the bytes that arrived are the answer.
  }
  result = FInputBuffer->ExtractToString(-1, EncodingPtrOr(AByteEncoding));
  return result;
}

String TIdIOHandler::InputLn(const String& AMask, bool AEcho, std::int32_t ATabWidth,
                             std::int32_t AMaxLineLength, const IIdTextEncodingPtr& AByteEncoding) {
  if (AMaxLineLength < 0) AMaxLineLength = FMaxLineLength;
  String result;
  for (;;) {
    const Char c = ReadChar(AByteEncoding);
    if (c == Id_LF) break;
    if (AMaxLineLength > 0 && static_cast<std::int32_t>(result.size()) > AMaxLineLength) continue;
    if (c == Id_BS) {
      if (!result.empty()) {
        result.pop_back();
        if (AEcho) Write(String(u"\b \b"), AByteEncoding);
      }
    } else if (c == Id_TAB && ATabWidth > 0) {
      const std::size_t blanks = ATabWidth - result.size() % ATabWidth;
      result.append(blanks, u' ');
      if (AEcho) Write(String(blanks, u' '), AByteEncoding);
    } else if (c == Id_CR || c == Id_ESC) {
      // not stored
    } else {
      result.push_back(c);
      if (AEcho) Write(AMask.empty() ? String(1, c) : AMask, AByteEncoding);
    }
  }
  while (!result.empty() && (result.back() == Id_CR || result.back() == Id_LF)) result.pop_back();
  if (AEcho) WriteLn(AByteEncoding);
  return result;
}

void TIdIOHandler::Discard(std::int64_t AByteCount) {
  if (AByteCount <= 0) return;
  BeginWork(wmRead, AByteCount);
  TScopeGuard ended([&] { EndWork(wmRead); });
  for (;;) {
    const std::int64_t take = std::min<std::int64_t>(AByteCount, FInputBuffer->Size());
    if (take > 0) {
      FInputBuffer->Remove(static_cast<std::int32_t>(take));
      AByteCount -= take;
    }
    if (AByteCount <= 0) break;
    if (FillInputBuffer(false, Id_TimeoutDefault, true) <= 0) CheckForDisconnect(true, true);
  }
}

void TIdIOHandler::DiscardAll() {
  BeginWork(wmRead, 0);
  TScopeGuard ended([&] { EndWork(wmRead); });
  FInputBuffer->Clear();
  try {
    for (;;) {
      if (FillInputBuffer(false, Id_TimeoutDefault, true) <= 0) {
        CheckForDisconnect(true, true);
      } else {
        FInputBuffer->Clear();
      }
    }
  } catch (const EIdConnClosedGracefully&) {
    FInputBuffer->Clear();
  } catch (...) {
    FInputBuffer->Clear();
    throw;
  }
}

// --- Writing -----------------------------------------------------------------------------------

void TIdIOHandler::Write(const TIdBytes& ABuffer, std::int32_t ALength, std::int32_t AOffset) {
  const std::int32_t n = ClippedLength(ABuffer, ALength, AOffset);
  if (n < 1) return;
  if (FWriteBuffer) {
    FWriteBuffer->Write(ABuffer, n, AOffset);
    if (FWriteBufferThreshold > 0) {
      while (FWriteBuffer && FWriteBuffer->Size() >= FWriteBufferThreshold) {
        WriteBufferFlush(FWriteBufferThreshold);
      }
    }
  } else {
    WriteDirect(ABuffer, n, AOffset);
  }
}

void TIdIOHandler::WriteDirect(const TIdBytes& ABuffer, std::int32_t ALength,
                               std::int32_t AOffset) {
  std::int32_t remaining = ClippedLength(ABuffer, ALength, AOffset);
  CheckForDisconnect(true, true);
  const TIdBytes* data = &ABuffer;
  std::int32_t position = AOffset;
  TIdBytes intercepted;
  if (FIntercept != nullptr) {
    intercepted.assign(ABuffer.begin() + AOffset, ABuffer.begin() + AOffset + remaining);
    FIntercept->Send(intercepted);
    data = &intercepted;
    position = 0;
    remaining = static_cast<std::int32_t>(intercepted.size());
  }
  while (remaining > 0) {
    const std::int32_t sent = SendChunk(*data, position, remaining);
    if (sent < 0) {
      const int error = TriageError(sent);
      if (error != Id_TransferTimedOut) {
        FClosedGracefully = true;
        Close();
      }
      RaiseTransferError(error);
    }
    if (sent == 0) {
      // A target that takes nothing has gone; offering the bytes again would never end.
      FClosedGracefully = true;
      CheckForDisconnect(true, true);
      RaiseClosedGracefully();
    }
    CheckForDisconnect(true, false);
    DoWork(wmWrite, sent);
    position += sent;
    remaining -= std::min(sent, remaining);
  }
}

void TIdIOHandler::Write(const String& AOut, const IIdTextEncodingPtr& AByteEncoding) {
  if (AOut.empty()) return;
  Write(EncodingOr(AByteEncoding).GetBytes(AOut));
}

void TIdIOHandler::WriteLn(const IIdTextEncodingPtr& AEncoding) {
  Write(String(Id_CRLF), AEncoding);
}

void TIdIOHandler::WriteLn(const String& AOut, const IIdTextEncodingPtr& AByteEncoding) {
  Write(AOut + Id_CRLF, AByteEncoding);
}

void TIdIOHandler::WriteLnRFC(const String& AOut, const IIdTextEncodingPtr& AByteEncoding) {
  if (!AOut.empty() && AOut[0] == u'.') {
    WriteLn(u"." + AOut, AByteEncoding);
  } else {
    WriteLn(AOut, AByteEncoding);
  }
}

void TIdIOHandler::WriteRFCStrings(const TStrings& AStrings, bool AWriteTerminator,
                                   const IIdTextEncodingPtr& AByteEncoding) {
  for (int i = 0; i < AStrings.Count(); ++i) WriteLnRFC(AStrings.Get(i), AByteEncoding);
  if (AWriteTerminator) WriteLn(u".", AByteEncoding);
}

void TIdIOHandler::Write(const TStrings& AValue, bool AWriteLinesCount,
                         const IIdTextEncodingPtr& AByteEncoding) {
  const IIdTextEncodingPtr& encoding = EncodingPtrOr(AByteEncoding);
  const bool wasBuffering = WriteBufferingActive();
  if (!wasBuffering) WriteBufferOpen();
  try {
    if (AWriteLinesCount) Write(static_cast<std::int32_t>(AValue.Count()), true);
    for (int i = 0; i < AValue.Count(); ++i) WriteLn(AValue.Get(i), encoding);
  } catch (...) {
    if (!wasBuffering) WriteBufferCancel();
    throw;
  }
  if (!wasBuffering) WriteBufferClose();
}

void TIdIOHandler::Write(std::uint8_t AValue) {
  Write(TIdBytes{AValue});
}

void TIdIOHandler::Write(Char AValue, const IIdTextEncodingPtr& AByteEncoding) {
  Write(String(1, AValue), AByteEncoding);
}

void TIdIOHandler::Write(std::int16_t AValue, bool AConvert) {
  Write(ToWire(AValue, AConvert));
}
void TIdIOHandler::Write(std::uint16_t AValue, bool AConvert) {
  Write(ToWire(AValue, AConvert));
}
void TIdIOHandler::Write(std::int32_t AValue, bool AConvert) {
  Write(ToWire(AValue, AConvert));
}
void TIdIOHandler::Write(std::uint32_t AValue, bool AConvert) {
  Write(ToWire(AValue, AConvert));
}
void TIdIOHandler::Write(std::int64_t AValue, bool AConvert) {
  Write(ToWire(AValue, AConvert));
}
void TIdIOHandler::Write(std::uint64_t AValue, bool AConvert) {
  Write(ToWire(AValue, AConvert));
}

void TIdIOHandler::Write(TStream& AStream, std::int64_t ASize, bool AWriteByteCount) {
  std::int64_t count;
  if (ASize < 0) {
    count = AStream.Size() - AStream.Position();
  } else if (ASize == 0) {
    count = AStream.Size();
    AStream.SetPosition(0);
  } else {
    count = ASize;
  }
  if (AWriteByteCount) {
    if (FLargeStream) {
      Write(count, true);
    } else {
      if (count > std::numeric_limits<std::int32_t>::max()) {
        throw EIdIOHandlerRequiresLargeStream();
      }
      Write(static_cast<std::int32_t>(count), true);
    }
  }
  BeginWork(wmWrite, count);
  TScopeGuard ended([&] { EndWork(wmWrite); });
  const std::int32_t chunkSize = std::max(FSendBufferSize, 1);
  TIdBytes chunk(static_cast<std::size_t>(chunkSize));
  while (count > 0) {
    const std::int32_t want = static_cast<std::int32_t>(std::min<std::int64_t>(count, chunkSize));
    const std::int32_t got = TIdStreamAccess::ReadBytes(AStream, chunk, want, 0);
    if (got <= 0) throw EIdNoDataToRead();
    Write(chunk, got, 0);
    count -= got;
  }
}

std::int64_t TIdIOHandler::WriteFile(const String& AFile, bool) {
  if (!IsExistingFile(AFile)) throw EIdFileNotFound(Format(RSFileNotFound, {AFile}));
  TFileStream stream(AFile, fmOpenRead);
  Write(stream, 0, false);
  return stream.Size();
}

// --- Write buffering ---------------------------------------------------------------------------

void TIdIOHandler::WriteBufferOpen(std::int32_t AThreshold) {
  if (FWriteBuffer) {
    FWriteBuffer->Clear();
  } else {
    // No spare bytes on growth: they would only be zero-filled, and the array's own growth
    // keeps appends amortised.
    FWriteBuffer = std::make_unique<TIdBuffer>(0);
  }
  FWriteBufferThreshold = AThreshold;
}

void TIdIOHandler::WriteBufferFlush(std::int32_t AByteCount) {
  if (!FWriteBuffer || FWriteBuffer->Size() == 0) return;
  TIdBytes bytes;
  FWriteBuffer->ExtractToBytes(bytes, AByteCount);
  WriteDirect(bytes);
}

void TIdIOHandler::WriteBufferClose() {
  TScopeGuard dropped([this] { FWriteBuffer.reset(); });
  WriteBufferFlush(-1);
}

void TIdIOHandler::WriteBufferCancel() {
  WriteBufferClear();
  WriteBufferClose();
}

void TIdIOHandler::WriteBufferClear() {
  if (FWriteBuffer) FWriteBuffer->Clear();
}

// --- Registry of handler classes ---------------------------------------------------------------

struct TIdIOHandler::TIdIOHandlerClassList {
  std::mutex Lock;
  std::vector<TIdIOHandlerClassEntry> Classes;
  std::vector<TIdIOHandlerClassEntry> Default;  // none or one
};

TIdIOHandler::TIdIOHandlerClassList& TIdIOHandler::ClassList() {
  static TIdIOHandlerClassList list;
  return list;
}

void TIdIOHandler::RegisterIOHandler(TIdIOHandlerClassEntry AEntry) {
  TIdIOHandlerClassList& list = ClassList();
  std::lock_guard<std::mutex> guard(list.Lock);
  for (const TIdIOHandlerClassEntry& entry : list.Classes) {
    if (entry.Type == AEntry.Type) return;
  }
  list.Classes.push_back(std::move(AEntry));
}

void TIdIOHandler::SetDefaultClass(TIdIOHandlerClassEntry AEntry) {
  {
    TIdIOHandlerClassList& list = ClassList();
    std::lock_guard<std::mutex> guard(list.Lock);
    list.Default.assign(1, AEntry);
  }
  RegisterIOHandler(std::move(AEntry));
}

TIdIOHandler* TIdIOHandler::MakeDefaultIOHandler(TComponent* AOwner) {
  TIdIOHandlerFactory create;
  {
    TIdIOHandlerClassList& list = ClassList();
    std::lock_guard<std::mutex> guard(list.Lock);
    if (list.Default.empty()) return nullptr;
    create = list.Default.front().Create;
  }
  return create(AOwner);
}

TIdIOHandler* TIdIOHandler::TryMakeIOHandler(bool (*AMatches)(void (*)()), TComponent* AOwner) {
  TIdIOHandlerFactory create;
  {
    TIdIOHandlerClassList& list = ClassList();
    std::lock_guard<std::mutex> guard(list.Lock);
    for (auto it = list.Classes.rbegin(); it != list.Classes.rend(); ++it) {
      if (AMatches(it->ThrowPointer)) {
        create = it->Create;
        break;
      }
    }
  }
  return create ? create(AOwner) : nullptr;
}

TIdIOHandler* TIdIOHandler::MakeIOHandler(bool (*AMatches)(void (*)()),
                                          const String& ABaseClassName, TComponent* AOwner) {
  TIdIOHandler* result = TryMakeIOHandler(AMatches, AOwner);
  if (result == nullptr) EIdException::Toss(Format(RSNoIOHandlerInstalled, {ABaseClassName}));
  return result;
}

}  // namespace lanvex
