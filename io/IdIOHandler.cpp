/*
 * Buffers and frames the bytes of a connection: raw receives fill one input buffer, and lines,
 * fixed counts, numbers, streams and captured text blocks are taken from its front, while writes
 * go straight to the source or through an optional write buffer. Every read path waits through
 * FillInputBuffer, which applies the read time-out and deadline, receives one chunk, passes it
 * through the intercept if one is set and appends it to the input buffer. Receiving, sending,
 * error triage and disconnect checks are virtual steps that descendants supply; this code only
 * sequences them and keeps FOpened and FClosedGracefully in step with what they report. Open must
 * run before reads or writes, and Close clears the write buffer whether or not the intercept's
 * disconnect succeeds. A process-wide, mutex-guarded registry maps handler types to factories so
 * callers can create a default handler or the newest registered match.
 */
#include "io/IdIOHandler.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/Classes.h"
#include "platform/ScopeGuard.h"
#include "platform/StackPages.h"
#include "platform/Streams.h"
#include "platform/Sync.h"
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

// True only for a path that exists and is a regular file; directories and failed stat calls both
// give false.
bool IsExistingFile(const String& AFile) {
  struct stat LInfo {};
  return ::stat(StringToUtf8(AFile).c_str(), &LInfo) == 0 && S_ISREG(LInfo.st_mode);
}

// Decodes the first sizeof(T) bytes as big-endian, e.g. bytes 00 00 01 00 as an int32 give 256;
// the caller must supply at least that many bytes.
template <class T>
T FromBigEndian(const TIdBytes& ABytes) {
  T LValue = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) LValue = static_cast<T>((LValue << 8) | ABytes[i]);
  return LValue;
}

// Copies the bytes unchanged, so the value takes the host's byte order.
template <class T>
T FromHostOrder(const TIdBytes& ABytes) {
  T LValue;
  std::memcpy(&LValue, ABytes.data(), sizeof(T));
  return LValue;
}

// With AConvert the value is laid out most significant byte first through its unsigned twin, so
// 0x0102 as int16 becomes 01 02 on any host; without it the host's own layout is sent.
template <class T>
TIdBytes ToWire(T AValue, bool AConvert) {
  TIdBytes LBytes(sizeof(T));
  if (AConvert) {
    using U = std::make_unsigned_t<T>;
    const U LValue = static_cast<U>(AValue);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      LBytes[i] = static_cast<std::uint8_t>(LValue >> (8 * (sizeof(T) - 1 - i)));
    }
  } else {
    std::memcpy(LBytes.data(), &AValue, sizeof(T));
  }
  return LBytes;
}

}  // namespace

// --- Construction ------------------------------------------------------------------------------

TIdIOHandler::TIdIOHandler(TComponent* AOwner) : TIdComponent(AOwner) {
  // Each time bytes leave the input buffer the callback reports them as read work, so progress
  // follows consumption rather than receipt.
  FInputBuffer = std::make_unique<TIdBuffer>(
      [this](TIdBuffer*, std::int32_t ACount) { InputBytesConsumed(ACount); });
  // The default text encoding starts as ASCII when nothing else has been set.
  EnsureTextEncoding(FDefStringEncoding, ekASCII);
}

TIdIOHandler::~TIdIOHandler() {
  // Descendants close their own source first; here only the base state is released.
  FOpened = false;
  FWriteBuffer.reset();
  FInputBuffer.reset();
}

// Called by the input buffer, not by readers, with the count of bytes just taken from it.
void TIdIOHandler::InputBytesConsumed(std::int32_t AByteCount) {
  DoWork(wmRead, AByteCount);
}

String TIdIOHandler::Destination() const {
  return FDestination;
}

// The port comes from text after the last colon, so "a:b:25" gives host "a:b" and port 25; a port
// that does not parse, as in "host:x", keeps the previous FPort.
void TIdIOHandler::SetDestination(const String& AValue) {
  FDestination = AValue;
  const std::size_t LColon = AValue.rfind(u':');
  if (LColon == String::npos) {
    FHost = AValue;
  } else {
    FHost = AValue.substr(0, LColon);
    FPort = StrToIntDef(StringView(AValue).substr(LColon + 1), FPort);
  }
}

// Closes first so the intercept is disconnected while this handler still exists.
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

// Passes component removal on to the intercept link so it can drop a reference to a component that
// is going away.
void TIdIOHandler::Notification(TComponent* AComponent, TOperation AOperation) {
  TIdComponent::Notification(AComponent, AOperation);
  FIntercept.Removed(AComponent, AOperation);
}

void TIdIOHandler::SetDefStringEncoding(IIdTextEncodingPtr AValue) {
  FDefStringEncoding = std::move(AValue);
  // Settles the stored encoding so that later reads and writes see a usable one.
  EnsureTextEncoding(FDefStringEncoding);
}

// An explicit encoding wins; otherwise the handler default is used, through EncodingOrDefault.
const IIdTextEncoding& TIdIOHandler::EncodingOr(const IIdTextEncodingPtr& AByteEncoding) const {
  return AByteEncoding ? *AByteEncoding : EncodingOrDefault(FDefStringEncoding);
}

// --- State -------------------------------------------------------------------------------------

bool TIdIOHandler::Connected() {
  // The disconnect check runs first so flags it changes are seen; afterwards a handler counts as
  // connected while the source has not ended, or after it ended while bytes remain unread.
  CheckForDisconnect(false, false);
  return FOpened &&
         ((FInputBuffer && !FClosedGracefully) || (FInputBuffer && FInputBuffer->Size() > 0));
}

bool TIdIOHandler::CheckForDataOnSource(int ATimeout) {
  // The size is taken before Connected, so bytes that arrive during that check count as data
  // without another wait.
  const std::int32_t LBefore = FInputBuffer->Size();
  if (!Connected()) return false;
  if (FInputBuffer->Size() > LBefore) return true;
  // Only a receive of at least one byte counts; a time-out (-1) or an ended source (0) both give
  // false.
  return FillInputBuffer(false, ATimeout, false) > 0;
}

void TIdIOHandler::Open() {
  // Flags and both buffers are reset before FOpened is set again, so no bytes or end-of-source
  // state carry over from an earlier session.
  FOpened = false;
  FClosedGracefully = false;
  WriteBufferClear();
  FInputBuffer->Clear();
  FOpened = true;
}

void TIdIOHandler::Close() {
  // The guard marks the handler closed and drops pending writes even when the intercept's
  // Disconnect throws.
  TScopeGuard LClosed([this] {
    FOpened = false;
    WriteBufferClear();
  });
  if (FIntercept != nullptr) FIntercept->Disconnect();
}

// The base has no source to poll, so it always reports nothing readable.
bool TIdIOHandler::Readable(int) {
  return false;
}

void TIdIOHandler::RaiseClosedGracefully() {
  throw EIdConnClosedGracefully();
}

// --- Filling the input buffer ------------------------------------------------------------------

// Fills the input buffer from the source, one step per function: the wait's time-out, then
// receives until bytes arrive or the source ends.
std::int32_t TIdIOHandler::FillInputBuffer(bool ARaiseExceptionIfDisconnected, int ATimeout,
                                           bool ARaiseOnTimeout) {
  // Returns the received count, 0 when the source is gone, or -1 on a time-out that is not raised.
  ATimeout = ReadTimeoutFor(ATimeout);
  CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
  if (!HasSource()) {
    if (ARaiseExceptionIfDisconnected) throw EIdNotConnected();
    return 0;
  }
  // With a read deadline already past, the call times out before any wait.
  if (!ClipToReadDeadline(ATimeout)) return ReadTimedOut(ARaiseOnTimeout);
  std::int32_t LCount;
  do {
    if (!WaitToReceiveOrRelease(ATimeout)) return ReadTimedOut(ARaiseOnTimeout);
    LCount = ReceiveIntoInputBuffer(ARaiseExceptionIfDisconnected);
    if (LCount < 0) {
      if (FailedReceiveTimedOut(LCount, ARaiseExceptionIfDisconnected)) {
        return ReadTimedOut(ARaiseOnTimeout);
      }
      LCount = 0;
    }
    // A zero-byte receive means the source ended; the loop then repeats only while a source is
    // still present.
    if (LCount == 0) FClosedGracefully = true;
    CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
  } while (LCount == 0 && HasSource());
  return LCount;
}

// An explicit time-out wins; otherwise FReadTimeOut applies, where 0 or the default value both
// mean wait forever.
int TIdIOHandler::ReadTimeoutFor(int ATimeout) const {
  if (ATimeout != Id_TimeoutDefault) return ATimeout;
  if (FReadTimeOut == Id_TimeoutDefault || FReadTimeOut == 0) return Id_TimeoutInfinite;
  return FReadTimeOut;
}

// Shortens the wait so it cannot pass FReadDeadline; e.g. with 300 ticks left, an infinite (-1) or
// a 1000 time-out becomes 300, while 100 stays 100, and zero ticks left gives false.
bool TIdIOHandler::ClipToReadDeadline(int& VTimeout) const {
  if (FReadDeadline == 0) return true;
  const std::uint64_t LNow = TickCount64();
  const std::uint64_t LLeft = FReadDeadline > LNow ? FReadDeadline - LNow : 0;
  if (LLeft == 0) return false;
  if (VTimeout < 0 || static_cast<std::uint64_t>(VTimeout) > LLeft) {
    // The remaining ticks are capped at INT32_MAX so the cast to int cannot overflow.
    VTimeout = static_cast<int>(std::min<std::uint64_t>(LLeft, INT32_MAX));
  }
  return true;
}

std::int32_t TIdIOHandler::ReadTimedOut(bool ARaiseOnTimeout) {
  if (ARaiseOnTimeout) throw EIdReadTimeout();
  return -1;
}

// Returns the bytes added to the input buffer, 0 when closed or without a source, or the negative
// result of ReceiveChunk for FailedReceiveTimedOut to triage.
std::int32_t TIdIOHandler::ReceiveIntoInputBuffer(bool ARaiseExceptionIfDisconnected) {
  if (!FOpened) {
    if (ARaiseExceptionIfDisconnected) throw EIdNotConnected();
    return 0;
  }
  if (!HasSource()) {
    if (ARaiseExceptionIfDisconnected) throw EIdClosedSocket();
    return 0;
  }
  const std::size_t LChunkSize = SizeRecvChunk();
  std::int32_t LCount = ReceiveChunk(FRecvChunk);
  // The count is clipped to the chunk size so a reported count never reads past FRecvChunk.
  if (LCount <= 0) return LCount;
  LCount = std::min(LCount, static_cast<std::int32_t>(LChunkSize));
  GrowRecvChunk(LChunkSize, static_cast<std::size_t>(LCount));
  // Without an intercept the bytes are appended straight from the shared chunk with no copy.
  if (FIntercept == nullptr) {
    FInputBuffer->Write(FRecvChunk, LCount, 0);
    return LCount;
  }
  // The intercept may change the bytes and their number, so the count returned is the size after
  // Receive.
  TIdBytes LChunk(FRecvChunk.begin(), FRecvChunk.begin() + LCount);
  FIntercept->Receive(LChunk);
  LCount = static_cast<std::int32_t>(LChunk.size());
  FInputBuffer->Write(LChunk);
  return LCount;
}

// One chunk per handler, not per receive: the hot path neither allocates nor zero-fills. It
// starts small and grows (fourfold, up to the receive size) whenever a receive fills it, so
// that the many idle connections of a server that get short requests stay small.
std::size_t TIdIOHandler::SizeRecvChunk() {
  // A receive size of 0 or less is treated as 1 so the chunk never has size zero.
  const std::size_t LMaxChunk = static_cast<std::size_t>(std::max(FRecvBufferSize, 1));
  // A chunk larger than the current receive size, e.g. after FRecvBufferSize was lowered, is cut
  // back to the first size.
  if (FRecvChunk.empty() || FRecvChunk.size() > LMaxChunk) {
    FRecvChunk.assign(std::min(Id_FirstRecvChunkSize, LMaxChunk), 0);
  }
  return FRecvChunk.size();
}

void TIdIOHandler::GrowRecvChunk(std::size_t AChunkSize, std::size_t AReceived) {
  const std::size_t LMaxChunk = static_cast<std::size_t>(std::max(FRecvBufferSize, 1));
  // Grows only when the receive filled the whole chunk and the chunk is under the limit; e.g. a
  // filled 1024-byte chunk with a 32768 receive size becomes 4096.
  if (AReceived != AChunkSize || AChunkSize >= LMaxChunk) return;
  // Copied over: the received bytes are still to be buffered.
  TIdBytes LGrown(std::min(AChunkSize * 4, LMaxChunk), 0);
  std::copy_n(FRecvChunk.begin(), AReceived, LGrown.begin());
  FRecvChunk.swap(LGrown);
}

// Returns true for a time-out, which leaves the connection open; any other error marks the source
// ended and closes it.
bool TIdIOHandler::FailedReceiveTimedOut(std::int32_t AResult, bool ARaiseExceptionIfDisconnected) {
  const int LError = TriageError(AResult);
  if (LError == Id_TransferTimedOut) return true;
  FClosedGracefully = true;
  Close();
  // The error is raised only when nothing is buffered, so bytes that arrived before the failure
  // can still be read.
  if (ARaiseExceptionIfDisconnected && FInputBuffer->Size() == 0) RaiseTransferError(LError);
  return false;
}

bool TIdIOHandler::WaitToReceiveOrRelease(int ATimeout) {
  // FReleaseWhenIdle is one-shot: it is cleared here, so only the next wait releases memory.
  if (!FReleaseWhenIdle) return WaitToReceive(ATimeout);
  FReleaseWhenIdle = false;
  // When the whole time-out fits within the idle grace, only that wait happens and nothing is
  // released.
  const bool LGraceIsAll = ATimeout >= 0 && ATimeout <= Id_IdleGrace;
  const std::uint64_t LStart = TickCount64();
  if (WaitToReceive(LGraceIsAll ? ATimeout : Id_IdleGrace)) return true;
  if (LGraceIsAll) return false;
  // After an idle grace with no data the receive chunk, other idle memory and unused stack pages
  // are released; SizeRecvChunk recreates the chunk on the next receive.
  TIdBytes().swap(FRecvChunk);
  ReleaseIdleMemory();
  ReleaseStackBelowCaller();
  if (ATimeout < 0) return WaitToReceive(ATimeout);
  // The time already spent in the grace wait is taken off the caller's time-out; e.g. 5000 with
  // 2000 spent leaves a 3000 wait.
  const std::uint64_t LSpent =
      std::min<std::uint64_t>(TicksSince(LStart), static_cast<std::uint64_t>(ATimeout));
  return WaitToReceive(ATimeout - static_cast<int>(LSpent));
}

// --- Reading lines -----------------------------------------------------------------------------

String TIdIOHandler::ReadLn(const IIdTextEncodingPtr& AByteEncoding) {
  return ReadLn(u"\n", Id_TimeoutDefault, -1, AByteEncoding);
}

String TIdIOHandler::ReadLn(const String& ATerminator, const IIdTextEncodingPtr& AByteEncoding) {
  return ReadLn(ATerminator, Id_TimeoutDefault, -1, AByteEncoding);
}

// Caches the encoded terminator; the returned reference stays valid until a call with another
// terminator or encoding.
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
  const IIdTextEncodingPtr& LEncoding = EncodingPtrOr(AByteEncoding);
  // A negative limit means the handler's FMaxLineLength; 0 means no limit.
  if (AMaxLineLength < 0) AMaxLineLength = FMaxLineLength;
  const String LTerminator = ATerminator.empty() ? String(u"\n") : ATerminator;
  // Only with the plain LF terminator is a CR just before it dropped, so CR LF and LF both end
  // lines.
  const bool LLfTerminator = LTerminator == u"\n";
  // A reference: nothing that runs while this line is read asks for another terminator.
  const TIdBytes& LTerm = TerminatorBytes(LTerminator, LEncoding);
  const std::int32_t LTermLen = static_cast<std::int32_t>(LTerm.size());
  FReadLnSplit = false;
  FReadLnTimedOut = false;
  std::int32_t LTermPos = -1;
  std::int32_t LStartPos = 0;
  const std::uint64_t LStart = TickCount64();
  // Bytes of the line before termPos (or before the unsearched tail) that are not its line end.
  auto LLineLength = [&](std::int32_t AEnd) {
    // E.g. with buffer "abc\r" and AEnd 4 the final CR is left out and the length is 3.
    const bool LCrBefore = LLfTerminator && AEnd > 0 && AEnd <= FInputBuffer->Size() &&
                           FInputBuffer->Data()[AEnd - 1] == Id_CR;
    return LCrBefore ? AEnd - 1 : AEnd;
  };
  do {
    const std::int32_t LSize = FInputBuffer->Size();
    if (LSize > 0) {
      LTermPos = LStartPos < LSize ? FInputBuffer->IndexOf(LTerm, LStartPos) : -1;
      // The next search starts where a terminator split across two receives could begin.
      LStartPos = std::max(LSize - (LTermLen - 1), 0);
    }
    if (AMaxLineLength > 0) {
      // Without a terminator yet, the line is at least as long as the bytes that cannot belong
      // to one (a final CR may still become the CR of CR LF).
      const std::int32_t LLength = LTermPos >= 0 ? LLineLength(LTermPos) : LLineLength(LStartPos);
      if (LLength > AMaxLineLength) {
        if (FMaxLineAction == maException) throw EIdReadLnMaxLineLengthExceeded();
        FReadLnSplit = true;
        // In split mode the first AMaxLineLength bytes are returned as the line and the rest stays
        // buffered for the next read.
        return FInputBuffer->ExtractToString(AMaxLineLength, LEncoding);
      }
    }
    if (LTermPos == -1) {
      CheckForDisconnect(true, true);
      // Each fill waits the full ATimeout, so elapsed time is also checked against the start to
      // end a read that keeps receiving bytes but no terminator.
      bool LTimedOut = FillInputBuffer(true, ATimeout, false) == -1;
      if (!LTimedOut && ATimeout >= 0 &&
          TicksSince(LStart) >= static_cast<std::uint64_t>(ATimeout)) {
        LTimedOut = true;
      }
      if (LTimedOut) {
        // A time-out returns an empty string with FReadLnTimedOut set, which callers use to tell
        // it from an empty line.
        FReadLnTimedOut = true;
        return String();
      }
    }
  } while (LTermPos == -1);
  const std::int32_t LLength = LLineLength(LTermPos);
  String LResult = LLength > 0 ? LEncoding->GetString(FInputBuffer->Data(), LLength) : String();
  // The line bytes, any stripped CR and the terminator are all removed together.
  FInputBuffer->Remove(LTermPos + LTermLen);
  return LResult;
}

// Skips blank or all-whitespace lines, up to AFailCount reads; a count of 0 or less throws at
// once, and a time-out throws rather than using up the attempts.
String TIdIOHandler::ReadLnWait(int AFailCount, const IIdTextEncodingPtr& AByteEncoding) {
  for (int LAttempt = 0; LAttempt < AFailCount; ++LAttempt) {
    String LLine = Trim(ReadLn(AByteEncoding));
    if (!LLine.empty()) return LLine;
    if (FReadLnTimedOut) throw EIdReadTimeout();
  }
  throw EIdReadLnWaitMaxAttemptsExceeded();
}

// --- Reading bytes -----------------------------------------------------------------------------

void TIdIOHandler::WaitForBuffered(std::int32_t AByteCount) {
  // The fill raises on time-out and the disconnect check raises once the source is gone, so the
  // loop ends only when enough bytes are buffered or by an exception.
  while (FInputBuffer->Size() < AByteCount) {
    if (FillInputBuffer(false, Id_TimeoutDefault, true) > 0 && FInputBuffer->Size() >= AByteCount) {
      break;
    }
    CheckForDisconnect(true, true);
  }
}

void TIdIOHandler::ReadBytes(TIdBytes& VBuffer, std::int32_t AByteCount, bool AAppend) {
  // A positive count blocks for exactly that many bytes; a negative count takes whatever is
  // buffered, filling once if empty; zero does nothing.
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
  TIdBytes LBytes;
  AHandler.ReadBytes(LBytes, sizeof(T), false);
  // With AConvert the bytes are read as big-endian, otherwise in host order.
  return AConvert ? FromBigEndian<T>(LBytes) : FromHostOrder<T>(LBytes);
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
  const std::int32_t LChunkSize = std::max(FRecvBufferSize, 1);
  for (;;) {
    // In until-disconnect mode each step asks for a full receive-size chunk; otherwise for the
    // smaller of that and the bytes still owed in VCount.
    std::int32_t i = AUntilDisconnect
                         ? LChunkSize
                         : static_cast<std::int32_t>(std::min<std::int64_t>(VCount, LChunkSize));
    if (i < 1) break;
    bool LEnded = false;
    try {
      WaitForBuffered(i);
    } catch (const EIdConnClosedGracefully&) {
      if (!AUntilDisconnect) {
        // For a fixed count the bytes that did arrive are still written to the stream before the
        // error is passed on.
        TakeFromInput(AStream, std::min(i, FInputBuffer->Size()));
        throw;
      }
      LEnded = true;
    } catch (const EIdSocketError& E) {
      const int LError = E.LastError();
      // Reading until disconnect treats an aborted, reset or shut-down connection as a normal end,
      // like a graceful close.
      const bool LPeerGone =
          LError == Id_WSAECONNABORTED || LError == Id_WSAECONNRESET || LError == Id_WSAESHUTDOWN;
      if (!AUntilDisconnect || !LPeerGone) {
        TakeFromInput(AStream, std::min(i, FInputBuffer->Size()));
        throw;
      }
      LEnded = true;
    } catch (...) {
      TakeFromInput(AStream, std::min(i, FInputBuffer->Size()));
      throw;
    }
    // After an end only part of a chunk may be buffered, so the count taken is clipped to what is
    // there.
    i = std::min(i, FInputBuffer->Size());
    TakeFromInput(AStream, i);
    VCount -= i;
    if (LEnded) break;
  }
}

void TIdIOHandler::ReadStream(TStream* AStream, std::int64_t AByteCount,
                              bool AReadUntilDisconnect) {
  std::int64_t LCount = AByteCount;
  // With count -1 and no read-until-disconnect, the length is read from the wire first, as an
  // int64 when FLargeStream is set and an int32 otherwise.
  if (AByteCount == -1 && !AReadUntilDisconnect) {
    LCount = FLargeStream ? ReadInt64() : static_cast<std::int64_t>(ReadInt32());
  }
  if (LCount < -1) throw EIdIOHandlerInvalidByteCount();
  if (AStream != nullptr && LCount >= 0) {
    const std::int64_t LPosition = AStream->Position();
    // Rejects a count whose end position would overflow int64.
    if (LPosition > std::numeric_limits<std::int64_t>::max() - LCount) {
      throw EIdIOHandlerStreamDataTooLarge();
    }
    // Presizes the stream up to Id_MaxReadPresize bytes ahead; the guard below cuts off whatever
    // part of that space was not filled.
    const std::int64_t LPresize = LPosition + std::min(LCount, Id_MaxReadPresize);
    if (LPresize > AStream->Size()) {
      AStream->SetSize(LPresize);
      // Resizing may move the stream position, so it is put back where writing must start.
      if (AStream->Position() != LPosition) AStream->SetPosition(LPosition);
    }
  }
  const bool LUntilDisconnect = LCount < 0;
  // A read until disconnect has no known total, so work starts at 0.
  BeginWork(wmRead, LUntilDisconnect ? 0 : LCount);
  TScopeGuard LEnded([&] {
    EndWork(wmRead);
    if (AStream != nullptr && AStream->Size() > AStream->Position()) {
      AStream->SetSize(AStream->Position());
    }
  });
  const std::int32_t LBuffered = FInputBuffer->Size();
  // Bytes already buffered go to the stream first, so the chunk loop only waits for the rest.
  if (LBuffered > 0) {
    const std::int32_t LTake =
        LUntilDisconnect ? LBuffered
                         : static_cast<std::int32_t>(std::min<std::int64_t>(LCount, LBuffered));
    TakeFromInput(AStream, LTake);
    if (!LUntilDisconnect) LCount -= LTake;
  }
  ReadStreamChunks(AStream, LCount, LUntilDisconnect);
}

// --- Capture -----------------------------------------------------------------------------------

void TIdIOHandler::Capture(TPersistent* ADest, const IIdTextEncodingPtr& AByteEncoding) {
  std::int32_t LCount = 0;
  CaptureLines(ADest, LCount, AByteEncoding, true, u".");
}

void TIdIOHandler::Capture(TPersistent* ADest, const String& ADelim, bool AUsesDotTransparency,
                           const IIdTextEncodingPtr& AByteEncoding) {
  std::int32_t LCount = 0;
  CaptureLines(ADest, LCount, AByteEncoding, AUsesDotTransparency, ADelim);
}

void TIdIOHandler::Capture(TPersistent* ADest, std::int32_t& VLineCount, const String& ADelim,
                           bool AUsesDotTransparency, const IIdTextEncodingPtr& AByteEncoding) {
  CaptureLines(ADest, VLineCount, AByteEncoding, AUsesDotTransparency, ADelim);
}

// ADest must be a TStrings or a TStream, otherwise it throws; lines are read until one equals
// ADelim, which is not stored.
void TIdIOHandler::CaptureLines(TPersistent* ADest, std::int32_t& VLineCount,
                                const IIdTextEncodingPtr& AByteEncoding, bool AUsesDotTransparency,
                                const String& ADelim) {
  auto* LLines = dynamic_cast<TStrings*>(ADest);
  auto* LStream = dynamic_cast<TStream*>(ADest);
  if (LLines == nullptr && LStream == nullptr) throw EIdObjectTypeNotSupported();
  const IIdTextEncodingPtr& LEncoding = EncodingPtrOr(AByteEncoding);
  VLineCount = 0;
  BeginWork(wmRead, 0);
  TScopeGuard LEnded([&] { EndWork(wmRead); });
  for (;;) {
    String LLine = ReadLn(LEncoding);
    // A timed-out read is not the end of the block: the lines so far are incomplete.
    if (FReadLnTimedOut) throw EIdReadTimeout();
    // The delimiter is compared before dot unstuffing, so ".." is taken as data and becomes ".".
    if (LLine == ADelim) break;
    // The limit is checked before the line is counted, and 0 or less means no limit.
    if (FMaxCapturedLines > 0 && VLineCount > FMaxCapturedLines) {
      throw EIdMaxCaptureLineExceeded();
    }
    if (AUsesDotTransparency && LLine.size() >= 2 && LLine[0] == u'.' && LLine[1] == u'.') {
      LLine.erase(0, 1);
    }
    ++VLineCount;
    if (LLines != nullptr) {
      LLines->Add(LLine);
    } else {
      // Lines written to a stream get CR LF appended and are encoded with the same encoding used
      // to read them.
      const TIdBytes LBytes = LEncoding->GetBytes(LLine + Id_CRLF);
      TIdStreamAccess::Write(*LStream, LBytes);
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
  // Forces split mode for one ReadLn; the guard restores the caller's action even if the read
  // throws.
  const TIdMaxLineAction LSaved = FMaxLineAction;
  FMaxLineAction = maSplit;
  String LResult;
  {
    TScopeGuard LRestore([&] { FMaxLineAction = LSaved; });
    LResult = ReadLn(ATerminator, ATimeout, AMaxLineLength, AByteEncoding);
  }
  AWasSplit = FReadLnSplit;
  return LResult;
}

String TIdIOHandler::ReadLnRFC(bool& VMsgEnd, const IIdTextEncodingPtr& AByteEncoding) {
  return ReadLnRFC(VMsgEnd, u"\n", u".", AByteEncoding);
}

String TIdIOHandler::ReadLnRFC(bool& VMsgEnd, const String& ALineTerminator, const String& ADelim,
                               const IIdTextEncodingPtr& AByteEncoding) {
  String LLine = ReadLn(ALineTerminator, AByteEncoding);
  // A line equal to the delimiter ends the message and is returned as is; otherwise one leading
  // dot of a ".." line is removed.
  if (LLine == ADelim) {
    VMsgEnd = true;
    return LLine;
  }
  VMsgEnd = false;
  if (LLine.size() >= 2 && LLine[0] == u'.' && LLine[1] == u'.') LLine.erase(0, 1);
  return LLine;
}

Char TIdIOHandler::ReadChar(const IIdTextEncodingPtr& AByteEncoding) {
  const IIdTextEncoding& LEncoding = EncodingOr(AByteEncoding);
  // At most the bytes that two chars can need are read, capped at the 16-byte local buffer.
  const std::int32_t LMaxBytes = std::max(LEncoding.GetMaxByteCount(2), 1);
  std::uint8_t LBytes[16];
  const std::int32_t LLimit = std::min<std::int32_t>(LMaxBytes, sizeof(LBytes));
  Char LChars[2] = {0, 0};
  std::int32_t LCount = 0;
  std::int32_t LDecoded = 0;
  // Bytes are read one at a time and decoded again after each, stopping once a char decodes
  // without U+FFFD, so a multi-byte sequence is read to its end.
  while (LCount < LLimit) {
    LBytes[LCount++] = ReadByte();
    LDecoded = LEncoding.GetChars(LBytes, LCount, LChars, 2);
    if (LDecoded >= 1 && LChars[0] != 0xFFFD && (LDecoded < 2 || LChars[1] != 0xFFFD)) break;
  }
  // Returns U+FFFD when no char decoded within the byte limit.
  return LDecoded >= 1 ? LChars[0] : Char(0xFFFD);
}

void TIdIOHandler::ReadStrings(TStrings& ADest, std::int32_t AReadLinesCount,
                               const IIdTextEncodingPtr& AByteEncoding) {
  // A negative count is read from the wire as a big-endian int32 first.
  if (AReadLinesCount < 0) AReadLinesCount = ReadInt32(true);
  for (std::int32_t i = 0; i < AReadLinesCount; ++i) {
    String LLine = ReadLn(AByteEncoding);
    if (FReadLnTimedOut) throw EIdReadTimeout();
    ADest.Add(LLine);
  }
}

String TIdIOHandler::WaitFor(const String& AString, bool ARemoveFromBuffer, bool AInclusive,
                             const IIdTextEncodingPtr& AByteEncoding, int ATimeout) {
  const IIdTextEncodingPtr& LEncoding = EncodingPtrOr(AByteEncoding);
  const TIdBytes LMarker = LEncoding->GetBytes(AString);
  const std::int32_t LLength = static_cast<std::int32_t>(LMarker.size());
  // An empty marker cannot be found, so it is rejected before any wait.
  if (LLength == 0) EIdException::Toss(u"Buffer terminator must be specified.");
  std::int32_t LStartPos = 0;
  std::int32_t LPos = -1;
  for (;;) {
    if (LStartPos < FInputBuffer->Size()) LPos = FInputBuffer->IndexOf(LMarker, LStartPos);
    if (LPos >= 0) break;
    // The next search goes back marker length minus 1 bytes; e.g. a 3-byte marker with 10 bytes
    // buffered restarts at 8 so a marker split across receives is still found.
    LStartPos = std::max(FInputBuffer->Size() - LLength + 1, 0);
    // Raises on disconnect or time-out, so the loop ends only when the marker is found.
    FillInputBuffer(true, ATimeout, true);
  }
  if (AInclusive && ARemoveFromBuffer) {
    return FInputBuffer->ExtractToString(LPos + LLength, LEncoding);
  }
  // The text before the marker is extracted in both cases; ARemoveFromBuffer decides only whether
  // the marker bytes are removed too.
  String LResult = FInputBuffer->ExtractToString(LPos, LEncoding);
  if (ARemoveFromBuffer) FInputBuffer->Remove(LLength);
  if (AInclusive) LResult += AString;
  return LResult;
}

String TIdIOHandler::AllData(const IIdTextEncodingPtr& AByteEncoding) {
  String LResult;
  BeginWork(wmRead, 0);
  TScopeGuard LEnded([&] { EndWork(wmRead); });
  if (!Connected()) return LResult;
  try {
    // Polls in 250 ms steps; a time-out (-1) keeps the loop going and only an ended source (0)
    // stops it.
    while (FillInputBuffer(false, 250, false) != 0) {
    }
  } catch (...) {
    // Whatever ended the stream, the bytes that arrived are the answer.
  }
  LResult = FInputBuffer->ExtractToString(-1, EncodingPtrOr(AByteEncoding));
  return LResult;
}

String TIdIOHandler::InputLn(const String& AMask, bool AEcho, std::int32_t ATabWidth,
                             std::int32_t AMaxLineLength, const IIdTextEncodingPtr& AByteEncoding) {
  if (AMaxLineLength < 0) AMaxLineLength = FMaxLineLength;
  String LResult;
  for (;;) {
    const Char c = ReadChar(AByteEncoding);
    if (c == Id_LF) break;
    // Once the line is longer than the limit, later chars other than LF are read and dropped.
    if (AMaxLineLength > 0 && static_cast<std::int32_t>(LResult.size()) > AMaxLineLength) continue;
    if (c == Id_BS) {
      if (!LResult.empty()) {
        LResult.pop_back();
        // Backspace, blank, backspace erases the echoed char on a terminal.
        if (AEcho) Write(String(u"\b \b"), AByteEncoding);
      }
    } else if (c == Id_TAB && ATabWidth > 0) {
      const auto LTabWidth = static_cast<std::size_t>(ATabWidth);
      // Pads to the next tab stop; e.g. width 8 and 3 chars so far give 5 blanks.
      const std::size_t LBlanks = LTabWidth - LResult.size() % LTabWidth;
      LResult.append(LBlanks, u' ');
      if (AEcho) Write(String(LBlanks, u' '), AByteEncoding);
    } else if (c == Id_CR || c == Id_ESC) {
      // not stored
    } else {
      LResult.push_back(c);
      if (AEcho) Write(AMask.empty() ? String(1, c) : AMask, AByteEncoding);
    }
  }
  // Removes any CR or LF left at the end of the line.
  while (!LResult.empty() && (LResult.back() == Id_CR || LResult.back() == Id_LF))
    LResult.pop_back();
  if (AEcho) WriteLn(AByteEncoding);
  return LResult;
}

// Takes buffered bytes first and fills only for the rest; a time-out or a gone source raises
// before the count is reached.
void TIdIOHandler::Discard(std::int64_t AByteCount) {
  if (AByteCount <= 0) return;
  BeginWork(wmRead, AByteCount);
  TScopeGuard LEnded([&] { EndWork(wmRead); });
  for (;;) {
    const std::int64_t LTake = std::min<std::int64_t>(AByteCount, FInputBuffer->Size());
    if (LTake > 0) {
      FInputBuffer->Remove(static_cast<std::int32_t>(LTake));
      AByteCount -= LTake;
    }
    if (AByteCount <= 0) break;
    if (FillInputBuffer(false, Id_TimeoutDefault, true) <= 0) CheckForDisconnect(true, true);
  }
}

void TIdIOHandler::DiscardAll() {
  BeginWork(wmRead, 0);
  TScopeGuard LEnded([&] { EndWork(wmRead); });
  // The guard clears the buffer on every exit, so bytes that came with a raised error are dropped
  // too.
  FInputBuffer->Clear();
  TScopeGuard LEmptied([this] { FInputBuffer->Clear(); });
  try {
    for (;;) {
      // A time-out raises, so this loop ends only by an exception; only a graceful close is caught
      // as the normal end.
      if (FillInputBuffer(false, Id_TimeoutDefault, true) <= 0) {
        CheckForDisconnect(true, true);
      } else {
        FInputBuffer->Clear();
      }
    }
  } catch (const EIdConnClosedGracefully&) {
    // The source ended: everything it sent is discarded.
  }
}

// --- Writing -----------------------------------------------------------------------------------

void TIdIOHandler::Write(const TIdBytes& ABuffer, std::int32_t ALength, std::int32_t AOffset) {
  const std::int32_t n = ClippedLength(ABuffer, ALength, AOffset);
  if (n < 1) return;
  // While write buffering is on, bytes go into the buffer and are sent only at flush or close.
  if (FWriteBuffer) {
    FWriteBuffer->Write(ABuffer, n, AOffset);
    if (FWriteBufferThreshold > 0) {
      // Sends full threshold-sized blocks while enough is buffered; e.g. threshold 4096 and 10000
      // bytes sends two blocks and keeps 1808.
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
  // The disconnect check raises before anything is sent to a gone source.
  std::int32_t LRemaining = ClippedLength(ABuffer, ALength, AOffset);
  CheckForDisconnect(true, true);
  const TIdBytes* LData = &ABuffer;
  std::int32_t LPosition = AOffset;
  TIdBytes LIntercepted;
  if (FIntercept != nullptr) {
    // The intercept gets a copy of only the requested range and may change it, so sending
    // continues from its result at offset 0.
    LIntercepted.assign(ABuffer.begin() + AOffset, ABuffer.begin() + AOffset + LRemaining);
    FIntercept->Send(LIntercepted);
    LData = &LIntercepted;
    LPosition = 0;
    LRemaining = static_cast<std::int32_t>(LIntercepted.size());
  }
  while (LRemaining > 0) {
    const std::int32_t LSent = SendChunk(*LData, LPosition, LRemaining);
    if (LSent < 0) {
      const int LError = TriageError(LSent);
      // A time-out raises without closing; any other send error first closes the handler.
      if (LError != Id_TransferTimedOut) {
        FClosedGracefully = true;
        Close();
      }
      RaiseTransferError(LError);
    }
    if (LSent == 0) {
      // A target that takes nothing has gone; offering the bytes again would never end.
      FClosedGracefully = true;
      CheckForDisconnect(true, true);
      RaiseClosedGracefully();
    }
    CheckForDisconnect(true, false);
    DoWork(wmWrite, LSent);
    LPosition += LSent;
    // The remainder is reduced by at most what was left, so a source reporting more than requested
    // cannot drive it below zero.
    LRemaining -= std::min(LSent, LRemaining);
  }
}

void TIdIOHandler::Write(const String& AOut, const IIdTextEncodingPtr& AByteEncoding) {
  // Empty text sends nothing, not even an empty write.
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
  // Dot stuffing: a line starting with "." is sent with an extra leading dot, e.g. ".x" as "..x",
  // so it cannot be read as the terminator.
  if (!AOut.empty() && AOut[0] == u'.') {
    WriteLn(u"." + AOut, AByteEncoding);
  } else {
    WriteLn(AOut, AByteEncoding);
  }
}

void TIdIOHandler::WriteRFCStrings(const TStrings& AStrings, bool AWriteTerminator,
                                   const IIdTextEncodingPtr& AByteEncoding) {
  // Each line is dot-stuffed, and with AWriteTerminator a lone "." line ends the block.
  for (int i = 0; i < AStrings.Count(); ++i) WriteLnRFC(AStrings.Get(i), AByteEncoding);
  if (AWriteTerminator) WriteLn(u".", AByteEncoding);
}

void TIdIOHandler::Write(const TStrings& AValue, bool AWriteLinesCount,
                         const IIdTextEncodingPtr& AByteEncoding) {
  const IIdTextEncodingPtr& LEncoding = EncodingPtrOr(AByteEncoding);
  // Buffering for the whole list sends it in one flush; a write buffer the caller opened is left
  // for the caller to close.
  const bool LWasBuffering = WriteBufferingActive();
  if (!LWasBuffering) WriteBufferOpen();
  try {
    // The optional line count goes first as a big-endian int32.
    if (AWriteLinesCount) Write(static_cast<std::int32_t>(AValue.Count()), true);
    for (int i = 0; i < AValue.Count(); ++i) WriteLn(AValue.Get(i), LEncoding);
  } catch (...) {
    // On failure a buffer opened here is dropped so no partial list is sent later.
    if (!LWasBuffering) WriteBufferCancel();
    throw;
  }
  if (!LWasBuffering) WriteBufferClose();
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
  std::int64_t LCount;
  // A negative size sends from the current position to the end; zero rewinds and sends the whole
  // stream; a positive size sends that many bytes from the current position.
  if (ASize < 0) {
    LCount = AStream.Size() - AStream.Position();
  } else if (ASize == 0) {
    LCount = AStream.Size();
    AStream.SetPosition(0);
  } else {
    LCount = ASize;
  }
  if (AWriteByteCount) {
    if (FLargeStream) {
      Write(LCount, true);
    } else {
      // Without FLargeStream the count prefix is an int32, so a larger count is rejected before
      // anything is sent.
      if (LCount > std::numeric_limits<std::int32_t>::max()) {
        throw EIdIOHandlerRequiresLargeStream();
      }
      Write(static_cast<std::int32_t>(LCount), true);
    }
  }
  BeginWork(wmWrite, LCount);
  TScopeGuard LEnded([&] { EndWork(wmWrite); });
  const std::int32_t LChunkSize = std::max(FSendBufferSize, 1);
  TIdBytes LChunk(static_cast<std::size_t>(LChunkSize));
  while (LCount > 0) {
    const std::int32_t LWant =
        static_cast<std::int32_t>(std::min<std::int64_t>(LCount, LChunkSize));
    const std::int32_t LGot = TIdStreamAccess::ReadBytes(AStream, LChunk, LWant, 0);
    // A stream that ends before LCount bytes were read raises rather than sending a short body.
    if (LGot <= 0) throw EIdNoDataToRead();
    Write(LChunk, LGot, 0);
    LCount -= LGot;
  }
}

std::int64_t TIdIOHandler::WriteFile(const String& AFile, bool) {
  // Only an existing regular file is sent; the whole file goes from its start and its size is
  // returned.
  if (!IsExistingFile(AFile)) throw EIdFileNotFound(Format(RSFileNotFound, {AFile}));
  TFileStream LStream(AFile, fmOpenRead);
  Write(LStream, 0, false);
  return LStream.Size();
}

// --- Write buffering ---------------------------------------------------------------------------

void TIdIOHandler::WriteBufferOpen(std::int32_t AThreshold) {
  // Opening again while already buffering discards unsent bytes instead of flushing them.
  if (FWriteBuffer) {
    FWriteBuffer->Clear();
  } else {
    // No spare bytes on growth: they would only be zero-filled, and the array's own growth
    // keeps appends amortised.
    FWriteBuffer = std::make_unique<TIdBuffer>(0);
  }
  // A threshold of 0 or less turns off automatic flushing in Write.
  FWriteBufferThreshold = AThreshold;
}

// A count of -1, as WriteBufferClose passes, flushes everything buffered; the bytes are sent with
// WriteDirect so they are not buffered again.
void TIdIOHandler::WriteBufferFlush(std::int32_t AByteCount) {
  if (!FWriteBuffer || FWriteBuffer->Size() == 0) return;
  TIdBytes LBytes;
  FWriteBuffer->ExtractToBytes(LBytes, AByteCount);
  WriteDirect(LBytes);
}

void TIdIOHandler::WriteBufferClose() {
  // The guard ends buffering even if the flush throws, so later writes go straight to the source.
  TScopeGuard LDropped([this] { FWriteBuffer.reset(); });
  WriteBufferFlush(-1);
}

void TIdIOHandler::WriteBufferCancel() {
  // Clearing first leaves nothing for the close to flush.
  WriteBufferClear();
  WriteBufferClose();
}

void TIdIOHandler::WriteBufferClear() {
  if (FWriteBuffer) FWriteBuffer->Clear();
}

// --- Registry of handler classes ---------------------------------------------------------------

struct TIdIOHandler::TIdIOHandlerClassList {
  // Guards both lists, since handler classes can register and be looked up from any thread.
  TMutex Lock;
  std::vector<TIdIOHandlerClassEntry> Classes GUARDED_BY(Lock);
  std::vector<TIdIOHandlerClassEntry> Default GUARDED_BY(Lock);  // none or one
};

// A function-local static is built on first use, so registration can happen during static
// initialisation in any order.
TIdIOHandler::TIdIOHandlerClassList& TIdIOHandler::ClassList() {
  static TIdIOHandlerClassList LList;
  return LList;
}

void TIdIOHandler::RegisterIOHandler(TIdIOHandlerClassEntry AEntry) {
  TIdIOHandlerClassList& LList = ClassList();
  TMutexGuard LGuard(LList.Lock);
  for (const TIdIOHandlerClassEntry& LEntry : LList.Classes) {
    // A type already registered is ignored, so the first entry for each type is kept.
    if (LEntry.Type == AEntry.Type) return;
  }
  LList.Classes.push_back(std::move(AEntry));
}

void TIdIOHandler::SetDefaultClass(TIdIOHandlerClassEntry AEntry) {
  {
    TIdIOHandlerClassList& LList = ClassList();
    TMutexGuard LGuard(LList.Lock);
    // Replaces any earlier default, then registers the entry in the general list too.
    LList.Default.assign(1, AEntry);
  }
  RegisterIOHandler(std::move(AEntry));
}

TIdIOHandler* TIdIOHandler::MakeDefaultIOHandler(TComponent* AOwner) {
  TIdIOHandlerFactory LCreate;
  {
    TIdIOHandlerClassList& LList = ClassList();
    TMutexGuard LGuard(LList.Lock);
    if (LList.Default.empty()) return nullptr;
    // The factory is copied under the lock and called after it is released, so constructing a
    // handler does not hold the registry lock.
    LCreate = LList.Default.front().Create;
  }
  return LCreate(AOwner);
}

TIdIOHandler* TIdIOHandler::TryMakeIOHandler(bool (*AMatches)(void (*)()), TComponent* AOwner) {
  TIdIOHandlerFactory LCreate;
  {
    TIdIOHandlerClassList& LList = ClassList();
    TMutexGuard LGuard(LList.Lock);
    // Searched from newest to oldest, so the latest registered match wins.
    for (auto LIt = LList.Classes.rbegin(); LIt != LList.Classes.rend(); ++LIt) {
      if (AMatches(LIt->ThrowPointer)) {
        LCreate = LIt->Create;
        break;
      }
    }
  }
  return LCreate ? LCreate(AOwner) : nullptr;
}

TIdIOHandler* TIdIOHandler::MakeIOHandler(bool (*AMatches)(void (*)()),
                                          const String& ABaseClassName, TComponent* AOwner) {
  TIdIOHandler* LResult = TryMakeIOHandler(AMatches, AOwner);
  // Unlike TryMakeIOHandler, throws with ABaseClassName in the message when no class matches.
  if (LResult == nullptr) EIdException::Toss(Format(RSNoIOHandlerInstalled, {ABaseClassName}));
  return LResult;
}

}  // namespace lanvex
