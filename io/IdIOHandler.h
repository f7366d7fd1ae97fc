// TIdIOHandler: buffered, transport-independent I/O of one connection. Reads are served from an
// input buffer filled one chunk at a time from the source; writes go to the target at once or
// through an optional write buffer. The source and target are reached only through ReceiveChunk,
// SendChunk, Readable, HasSource and CheckForDisconnect, which descendants supply.
// Not thread-safe: used by the one thread serving the connection (another thread may only close).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <typeindex>

#include "base/IdExceptionCore.h"
#include "base/IdGlobal.h"
#include "io/IdBuffer.h"
#include "io/IdComponent.h"
#include "io/IdIntercept.h"
#include "platform/Streams.h"

namespace lanvex {

LANVEX_EXCEPTION(EIdIOHandler, EIdException, u"");
LANVEX_EXCEPTION(EIdIOHandlerRequiresLargeStream, EIdIOHandler,
                 u"Set LargeStream to True to send streams greater than 2GB");
LANVEX_EXCEPTION(EIdIOHandlerStreamDataTooLarge, EIdIOHandler, u"Data is too large for stream");
// A byte count below -1 given to, or read from the peer for, a counted read.
LANVEX_EXCEPTION(EIdIOHandlerInvalidByteCount, EIdIOHandler, u"Invalid byte count.");

enum TIdMaxLineAction { maException = 0, maSplit = 1 };

class TIdIOHandler : public TIdComponent {
 protected:
  friend class TComponentLifetime;
  explicit TIdIOHandler(TComponent* AOwner);
  ~TIdIOHandler() override;

 public:
  static constexpr std::int32_t Id_MaxLineLengthDefault = 16384;
  static constexpr std::int32_t Id_DefaultBufferSize = 32768;
  // The first receive chunk of a handler; it grows up to RecvBufferSize as receives fill it.
  static constexpr std::size_t Id_FirstRecvChunkSize = 1024;
  // Counted reads pre-size their target by at most this many bytes; the rest grows as bytes
  // arrive, so a count announced by the peer cannot reserve memory by itself.
  static constexpr std::int64_t Id_MaxReadPresize = 64 * 1024;
  // Read and write waits: -1 stands for ReadTimeout, -2 for no limit.
  static constexpr int Id_TimeoutDefault = -1;
  static constexpr int Id_TimeoutInfinite = -2;
  // Error number of a timed-out transfer.
  static constexpr int Id_TransferTimedOut = 10060;

  String ClassName() const override { return u"TIdIOHandler"; }
  // Closes through the most-derived Close while the object is still whole.
  void BeforeDestruction() override;

  // --- Properties ---------------------------------------------------------------------------
  virtual String Destination() const;
  virtual void SetDestination(const String& AValue);
  const String& Host() const { return FHost; }
  virtual void SetHost(const String& AValue) { FHost = AValue; }
  std::int32_t Port() const { return FPort; }
  virtual void SetPort(std::int32_t AValue) { FPort = AValue; }
  TIdConnectionIntercept* Intercept() const { return FIntercept; }
  virtual void SetIntercept(TIdConnectionIntercept* AValue);

  std::int32_t MaxLineLength() const { return FMaxLineLength; }
  void SetMaxLineLength(std::int32_t AValue) { FMaxLineLength = AValue; }
  TIdMaxLineAction MaxLineAction() const { return FMaxLineAction; }
  void SetMaxLineAction(TIdMaxLineAction AValue) { FMaxLineAction = AValue; }
  std::int32_t RecvBufferSize() const { return FRecvBufferSize; }
  void SetRecvBufferSize(std::int32_t AValue) { FRecvBufferSize = AValue; }
  std::int32_t SendBufferSize() const { return FSendBufferSize; }
  void SetSendBufferSize(std::int32_t AValue) { FSendBufferSize = AValue; }
  std::int32_t ReadTimeout() const { return FReadTimeOut; }
  void SetReadTimeout(std::int32_t AValue) { FReadTimeOut = AValue; }
  // A tick (TickCount64) after which every wait for data ends as timed out, however the bytes
  // before it trickled in; 0: none. Each wait is the shorter of its own time-out and the rest.
  std::uint64_t ReadDeadline() const { return FReadDeadline; }
  void SetReadDeadline(std::uint64_t AValue) { FReadDeadline = AValue; }
  std::int32_t MaxCapturedLines() const { return FMaxCapturedLines; }
  void SetMaxCapturedLines(std::int32_t AValue) { FMaxCapturedLines = AValue; }
  bool LargeStream() const { return FLargeStream; }
  void SetLargeStream(bool AValue) { FLargeStream = AValue; }
  std::int32_t ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(std::int32_t AValue) { FConnectTimeout = AValue; }
  const IIdTextEncodingPtr& DefStringEncoding() const { return FDefStringEncoding; }
  // An empty encoding stores the process default instead.
  void SetDefStringEncoding(IIdTextEncodingPtr AValue);

  bool ClosedGracefully() const { return FClosedGracefully; }
  bool Opened() const { return FOpened; }
  bool ReadLnTimedout() const { return FReadLnTimedOut; }
  bool ReadLnSplit() const { return FReadLnSplit; }
  TIdBuffer* InputBuffer() const { return FInputBuffer.get(); }
  std::int32_t WriteBufferThreshold() const { return FWriteBufferThreshold; }

  // --- State --------------------------------------------------------------------------------
  virtual void AfterAccept() {}
  virtual bool Connected();
  // Raises EIdConnClosedGracefully when the source has ended and (AIgnoreBuffer or nothing is
  // buffered) and ARaiseExceptionIfDisconnected.
  virtual void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true,
                                  bool AIgnoreBuffer = false) = 0;
  virtual bool CheckForDataOnSource(int ATimeout = 0);
  virtual void Close();
  virtual void CloseGracefully() { FClosedGracefully = true; }
  virtual void Open();
  // Waits up to AMSec ms (-2: no limit) until data can be received; the base has no source.
  virtual bool Readable(int AMSec = Id_TimeoutDefault);

  // --- Reading ------------------------------------------------------------------------------
  String ReadLn(const IIdTextEncodingPtr& AByteEncoding = nullptr);
  String ReadLn(const String& ATerminator, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  virtual String ReadLn(const String& ATerminator, int ATimeout, std::int32_t AMaxLineLength,
                        const IIdTextEncodingPtr& AByteEncoding = nullptr);
  virtual String ReadLnWait(int AFailCount = INT32_MAX,
                            const IIdTextEncodingPtr& AByteEncoding = nullptr);
  virtual void ReadBytes(TIdBytes& VBuffer, std::int32_t AByteCount, bool AAppend = true);
  String ReadString(std::int32_t ABytes, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  std::uint8_t ReadByte();
  std::int16_t ReadInt16(bool AConvert = true);
  std::uint16_t ReadUInt16(bool AConvert = true);
  std::int32_t ReadInt32(bool AConvert = true);
  std::uint32_t ReadUInt32(bool AConvert = true);
  std::int64_t ReadInt64(bool AConvert = true);
  std::uint64_t ReadUInt64(bool AConvert = true);
  std::int16_t ReadSmallInt(bool AConvert = true) { return ReadInt16(AConvert); }
  std::uint16_t ReadWord(bool AConvert = true) { return ReadUInt16(AConvert); }
  std::int32_t ReadLongInt(bool AConvert = true) { return ReadInt32(AConvert); }
  std::uint32_t ReadLongWord(bool AConvert = true) { return ReadUInt32(AConvert); }
  // AByteCount -1: unknown (read from the peer unless AReadUntilDisconnect). AStream may be null:
  // the bytes are read and dropped.
  virtual void ReadStream(TStream* AStream, std::int64_t AByteCount = -1,
                          bool AReadUntilDisconnect = false);
  // ADest is a TStrings or a TStream; lines up to ADelim (consumed, not stored).
  void Capture(TPersistent* ADest, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void Capture(TPersistent* ADest, const String& ADelim, bool AUsesDotTransparency = true,
               const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void Capture(TPersistent* ADest, std::int32_t& VLineCount, const String& ADelim = u".",
               bool AUsesDotTransparency = true, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  bool InputBufferIsEmpty() const { return FInputBuffer->Size() == 0; }
  // The connection waits for its peer to start something new (a kept-alive connection between
  // requests): if the next receive finds nothing for Id_IdleGrace ms, what is kept only to
  // spare work while bytes flow goes (the receive chunk, the thread's deeper stack pages).
  void ReleaseWhenIdle() { FReleaseWhenIdle = true; }
  static constexpr int Id_IdleGrace = 100;
  // The connection is about to wait without a stack (a parked fiber): the receive chunk goes
  // now; the next read makes it again.
  void ReleaseReceiveChunk() { TIdBytes().swap(FRecvChunk); }
  String InputBufferAsString(const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void InputBufferToStream(TStream& AStream, std::int32_t AByteCount = -1);

  // Further reads.
  String ReadLnSplit(bool& AWasSplit, const String& ATerminator = u"\n",
                     int ATimeout = Id_TimeoutDefault, std::int32_t AMaxLineLength = -1,
                     const IIdTextEncodingPtr& AByteEncoding = nullptr);
  String ReadLnRFC(bool& VMsgEnd, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  String ReadLnRFC(bool& VMsgEnd, const String& ALineTerminator, const String& ADelim = u".",
                   const IIdTextEncodingPtr& AByteEncoding = nullptr);
  Char ReadChar(const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void ReadStrings(TStrings& ADest, std::int32_t AReadLinesCount = -1,
                   const IIdTextEncodingPtr& AByteEncoding = nullptr);
  String WaitFor(const String& AString, bool ARemoveFromBuffer = true, bool AInclusive = false,
                 const IIdTextEncodingPtr& AByteEncoding = nullptr,
                 int ATimeout = Id_TimeoutDefault);
  virtual String AllData(const IIdTextEncodingPtr& AByteEncoding = nullptr);
  virtual String InputLn(const String& AMask = String(), bool AEcho = true,
                         std::int32_t ATabWidth = 8, std::int32_t AMaxLineLength = -1,
                         const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void Discard(std::int64_t AByteCount);
  void DiscardAll();

  // --- Writing ------------------------------------------------------------------------------
  virtual void Write(const TIdBytes& ABuffer, std::int32_t ALength = -1, std::int32_t AOffset = 0);
  virtual void Write(const String& AOut, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void WriteLn(const IIdTextEncodingPtr& AEncoding = nullptr);
  virtual void WriteLn(const String& AOut, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  virtual void WriteLnRFC(const String& AOut = String(),
                          const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void WriteRFCStrings(const TStrings& AStrings, bool AWriteTerminator = true,
                       const IIdTextEncodingPtr& AByteEncoding = nullptr);
  virtual void Write(const TStrings& AValue, bool AWriteLinesCount = false,
                     const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void Write(std::uint8_t AValue);
  void Write(Char AValue, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void Write(std::int16_t AValue, bool AConvert = true);
  void Write(std::uint16_t AValue, bool AConvert = true);
  void Write(std::int32_t AValue, bool AConvert = true);
  void Write(std::uint32_t AValue, bool AConvert = true);
  void Write(std::int64_t AValue, bool AConvert = true);
  void Write(std::uint64_t AValue, bool AConvert = true);
  // ASize < 0: from the position to the end; 0: the whole stream, rewound; > 0: that many.
  virtual void Write(TStream& AStream, std::int64_t ASize = 0, bool AWriteByteCount = false);
  virtual std::int64_t WriteFile(const String& AFile, bool AEnableTransferFile = false);
  // Sends everything or raises; bypasses the write buffer.
  virtual void WriteDirect(const TIdBytes& ABuffer, std::int32_t ALength = -1,
                           std::int32_t AOffset = 0);

  virtual void WriteBufferOpen(std::int32_t AThreshold);
  void WriteBufferOpen() { WriteBufferOpen(-1); }
  virtual void WriteBufferFlush(std::int32_t AByteCount);
  void WriteBufferFlush() { WriteBufferFlush(-1); }
  virtual void WriteBufferClose();
  virtual void WriteBufferCancel();
  virtual void WriteBufferClear();
  bool WriteBufferingActive() const { return FWriteBuffer != nullptr; }

  // --- Registry of handler classes ----------------------------------------------------------
  using TIdIOHandlerFactory = std::function<TIdIOHandler*(TComponent* AOwner)>;
  template <class T>
  static void SetDefaultClass() {
    SetDefaultClass(Entry<T>());
  }
  template <class T>
  static void RegisterIOHandler() {
    RegisterIOHandler(Entry<T>());
  }
  static TIdIOHandler* MakeDefaultIOHandler(TComponent* AOwner = nullptr);
  // The last registered class that derives from TBase, created owned by AOwner; none: nullptr.
  template <class TBase>
  static TBase* TryMakeIOHandler(TComponent* AOwner = nullptr) {
    return static_cast<TBase*>(TryMakeIOHandler(&MatchesPointer<TBase>, AOwner));
  }
  // As TryMakeIOHandler, but raises "No IOHandler of type %s is installed." when none is found.
  template <class TBase>
  static TBase* MakeIOHandler(const String& ABaseClassName, TComponent* AOwner = nullptr) {
    return static_cast<TBase*>(MakeIOHandler(&MatchesPointer<TBase>, ABaseClassName, AOwner));
  }

 protected:
  virtual void CaptureLines(TPersistent* ADest, std::int32_t& VLineCount,
                            const IIdTextEncodingPtr& AByteEncoding, bool AUsesDotTransparency,
                            const String& ADelim);
  // Receives at most VBuffer.size() bytes into VBuffer; the count, 0 at an orderly end,
  // negative on failure (or raises).
  virtual std::int32_t ReceiveChunk(TIdBytes& VBuffer) = 0;
  // The wait before a receive; false when ATimeout passed. A source whose receive itself
  // waits without limit may return true at once for an unlimited wait.
  virtual bool WaitToReceive(int ATimeout) { return Readable(ATimeout); }
  // WaitToReceive, first for at most Id_IdleGrace ms when ReleaseWhenIdle was asked for.
  bool WaitToReceiveOrRelease(int ATimeout);
  // The connection went idle (see ReleaseWhenIdle): a source drops what it keeps only while
  // bytes flow. Nothing is pending when it is called.
  virtual void ReleaseIdleMemory() {}
  // Sends up to ALength bytes from AOffset; how many were taken, negative on failure.
  virtual std::int32_t SendChunk(const TIdBytes& ABuffer, std::int32_t AOffset,
                                 std::int32_t ALength) = 0;
  virtual bool HasSource() = 0;
  // The error number of a negative transfer result, or raises.
  virtual int TriageError(std::int32_t AResult) = 0;
  [[noreturn]] virtual void RaiseTransferError(int AError) = 0;

  void Notification(TComponent* AComponent, TOperation AOperation) override;
  // Returns the bytes added, 0 when the source ended or vanished, -1 on timeout.
  std::int32_t FillInputBuffer(bool ARaiseExceptionIfDisconnected, int ATimeout,
                               bool ARaiseOnTimeout);
  [[noreturn]] void RaiseClosedGracefully();
  void InputBytesConsumed(std::int32_t AByteCount);

  bool FLargeStream = false;
  bool FClosedGracefully = false;
  std::int32_t FConnectTimeout = 0;
  String FDestination;
  String FHost;
  std::unique_ptr<TIdBuffer> FInputBuffer;
  TComponentRef<TIdConnectionIntercept> FIntercept;
  std::int32_t FMaxCapturedLines = -1;
  TIdMaxLineAction FMaxLineAction = maException;
  std::int32_t FMaxLineLength = Id_MaxLineLengthDefault;
  bool FOpened = false;
  std::int32_t FPort = 0;
  bool FReadLnSplit = false;
  bool FReadLnTimedOut = false;
  std::int32_t FReadTimeOut = Id_TimeoutDefault;
  std::uint64_t FReadDeadline = 0;
  std::int32_t FRecvBufferSize = Id_DefaultBufferSize;
  std::int32_t FSendBufferSize = Id_DefaultBufferSize;
  std::unique_ptr<TIdBuffer> FWriteBuffer;
  std::int32_t FWriteBufferThreshold = 0;
  IIdTextEncodingPtr FDefStringEncoding;

 private:
  struct TIdIOHandlerClassEntry {
    TIdIOHandlerFactory Create;
    void (*ThrowPointer)();  // throws a null pointer of the class, for the inheritance test
    std::type_index Type;
  };
  template <class T>
  static TIdIOHandlerClassEntry Entry() {
    return {[](TComponent* AOwner) -> TIdIOHandler* { return CreateComponent<T>(AOwner); },
            [] { throw static_cast<T*>(nullptr); }, std::type_index(typeid(T))};
  }
  // A pointer to a derived class is caught as a pointer to its base: the language's own
  // inheritance test, usable without an instance.
  template <class TBase>
  static bool MatchesPointer(void (*AThrow)()) {
    try {
      AThrow();
    } catch (TBase*) {
      return true;
    } catch (...) {
    }
    return false;
  }
  struct TIdIOHandlerClassList;
  static TIdIOHandlerClassList& ClassList();
  static void SetDefaultClass(TIdIOHandlerClassEntry AEntry);
  static void RegisterIOHandler(TIdIOHandlerClassEntry AEntry);
  static TIdIOHandler* TryMakeIOHandler(bool (*AMatches)(void (*)()), TComponent* AOwner);
  static TIdIOHandler* MakeIOHandler(bool (*AMatches)(void (*)()), const String& ABaseClassName,
                                     TComponent* AOwner);

  const IIdTextEncoding& EncodingOr(const IIdTextEncodingPtr& AByteEncoding) const;
  const IIdTextEncodingPtr& EncodingPtrOr(const IIdTextEncodingPtr& AByteEncoding) const {
    return AByteEncoding ? AByteEncoding : FDefStringEncoding;
  }
  const TIdBytes& TerminatorBytes(const String& ATerminator, const IIdTextEncodingPtr& AEncoding);
  // Waits until AByteCount bytes are buffered; raises on timeout or an ended source.
  void WaitForBuffered(std::int32_t AByteCount);
  void ReadStreamChunks(TStream* AStream, std::int64_t& VCount, bool AUntilDisconnect);
  void TakeFromInput(TStream* AStream, std::int32_t AByteCount);

  // The steps of FillInputBuffer.
  // ATimeout, where Id_TimeoutDefault stands for ReadTimeout (whose own default and 0 mean no
  // limit).
  int ReadTimeoutFor(int ATimeout) const;
  // Shortens VTimeout to what is left before ReadDeadline; false when that has passed.
  bool ClipToReadDeadline(int& VTimeout) const;
  // -1, or EIdReadTimeout with ARaiseOnTimeout.
  static std::int32_t ReadTimedOut(bool ARaiseOnTimeout);
  // One receive into the input buffer, through the intercept when there is one: the bytes
  // added, 0 at an orderly end or when the handler was closed or lost its source meanwhile
  // (raised with ARaiseExceptionIfDisconnected), negative when the receive failed.
  std::int32_t ReceiveIntoInputBuffer(bool ARaiseExceptionIfDisconnected);
  // The receive chunk made ready for a receive; its size.
  std::size_t SizeRecvChunk();
  // A receive that filled the chunk grows it for the next one.
  void GrowRecvChunk(std::size_t AChunkSize, std::size_t AReceived);
  // The triage of a failed receive: true for the transfer's time-out. Any other failure ends
  // the source: the handler closes and, with ARaiseExceptionIfDisconnected and nothing
  // buffered, raises it.
  bool FailedReceiveTimedOut(std::int32_t AResult, bool ARaiseExceptionIfDisconnected);

  // Receive chunk reused across fills (sized once to RecvBufferSize).
  TIdBytes FRecvChunk;
  bool FReleaseWhenIdle = false;
  // Last terminator and its encoded bytes, so a line read does not re-encode it each time.
  String FLastTerminator;
  IIdTextEncodingPtr FLastTerminatorEncoding;
  TIdBytes FLastTerminatorBytes;
};

}  // namespace lanvex
