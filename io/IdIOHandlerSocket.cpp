/*
 * Implements the socket I/O handler around one owned binding and the global socket stack. Open
 * creates or resets the binding. When a host and a positive port are set, ConnectClient allocates,
 * binds and connects, firing the socket-allocated, before-bind and after-bind events in that
 * order. Reuse and Nagle settings live in fields and are written through to a binding when one
 * exists. The base read and write loops call back into WaitToReceive, ReceiveChunk, SendChunk,
 * TriageError and RaiseTransferError.
 */
#include "io/IdIOHandlerSocket.h"

#include <sys/stat.h>

#include "base/IdAntiFreezeBase.h"
#include "stack/IdStackBSDBase.h"

namespace lanvex {

namespace {

// Every resolve, error check and raise goes through this, so a missing stack fails with
// EIdStackError instead of a null access.
TIdStack& Stack() {
  TIdStack* LStack = GlobalSocketStack();
  if (LStack == nullptr) throw EIdStackError(u"No socket stack: no component holds it.");
  return *LStack;
}

bool FileExists(const String& AFile) {
  struct stat LInfo {};
  return ::stat(StringToUtf8(AFile).c_str(), &LInfo) == 0 && S_ISREG(LInfo.st_mode);
}

}  // namespace

TIdIOHandlerSocket::TIdIOHandlerSocket(TComponent* AOwner) : TIdIOHandler(AOwner) {}

TIdIOHandlerSocket::~TIdIOHandlerSocket() {
  if (FTransparentProxy.Implicit()) Free(FTransparentProxy);
}

TIdReuseSocket TIdIOHandlerSocket::ReuseSocket() const {
  return FBinding ? FBinding->ReuseSocket() : FReuseSocket;
}

void TIdIOHandlerSocket::SetReuseSocket(TIdReuseSocket AValue) {
  // The field is kept even with a binding, so the next ConnectClient applies the same value to a
  // reset or new binding.
  FReuseSocket = AValue;
  if (FBinding) FBinding->SetReuseSocket(AValue);
}

bool TIdIOHandlerSocket::UseNagle() const {
  return FBinding ? FBinding->UseNagle() : FUseNagle;
}

void TIdIOHandlerSocket::SetUseNagle(bool AValue) {
  FUseNagle = AValue;
  if (FBinding) FBinding->SetUseNagle(AValue);
}

void TIdIOHandlerSocket::SetTransparentProxy(TComponent* AValue) {
  FTransparentProxy.Set(this, AValue);
}

void TIdIOHandlerSocket::Notification(TComponent* AComponent, TOperation AOperation) {
  FTransparentProxy.Removed(AComponent, AOperation);
  TIdIOHandler::Notification(AComponent, AOperation);
}

String TIdIOHandlerSocket::Destination() const {
  String LResult = FHost;
  // The port is shown only when set and not the default: host "srv" with port 8080 and default 80
  // gives "srv:8080"; with port 80 it gives "srv".
  if (FPort > 0 && FPort != FDefaultPort) LResult += u":" + IntToStr(FPort);
  return LResult;
}

void TIdIOHandlerSocket::SetDestination(const String& AValue) {
  // Splits at the last colon, so a value without one changes nothing. An unparsable port falls
  // back to the default: "srv:abc" gives host "srv" and port FDefaultPort.
  const std::size_t LColon = AValue.rfind(u':');
  if (LColon == String::npos) return;
  FHost = AValue.substr(0, LColon);
  FPort = StrToIntDef(Trim(StringView(AValue).substr(LColon + 1)), FDefaultPort);
}

void TIdIOHandlerSocket::Open() {
  TIdIOHandler::Open();
  // The binding object survives Close, so later Opens reset it in place; only the first Open
  // creates it.
  if (FBinding) {
    FBinding->Reset(true);
  } else {
    FBinding = std::make_unique<TIdSocketHandle>();
  }
  FBinding->SetClientPortMin(FBoundPortMin);
  FBinding->SetClientPortMax(FBoundPortMax);
  if (!FHost.empty() && FPort > 0) ConnectClient();
}

void TIdIOHandlerSocket::ConnectClient() {
  FBinding->SetIPVersion(FIPVersion);
  FBinding->AllocateSocket();
  // Fires right after the socket exists and before any bind settings are applied, so a handler can
  // work on the fresh socket.
  DoSocketAllocated();
  FBinding->SetIP(FBoundIP);
  FBinding->SetPort(FBoundPort);
  FBinding->SetReuseSocket(FReuseSocket);
  DoBeforeBind();
  FBinding->Bind();
  DoAfterBind();
  FBinding->SetPeer(Stack().ResolveHost(FHost, FIPVersion), static_cast<std::uint16_t>(FPort),
                    FIPVersion);
  FBinding->Connect(FConnectTimeout);
  FBinding->SetUseNagle(FUseNagle);
}

void TIdIOHandlerSocket::DoBeforeBind() {
  if (FOnBeforeBind) FOnBeforeBind(this);
}

void TIdIOHandlerSocket::DoAfterBind() {
  if (FOnAfterBind) FOnAfterBind(this);
}

void TIdIOHandlerSocket::DoSocketAllocated() {
  if (FOnSocketAllocated) FOnSocketAllocated(this);
}

void TIdIOHandlerSocket::Close() {
  if (FBinding) FBinding->CloseSocket();
  TIdIOHandler::Close();
}

void TIdIOHandlerSocket::AfterAccept() {
  if (FBinding) FIPVersion = FBinding->IPVersion();
}

bool TIdIOHandlerSocket::Connected() {
  // Unread buffered input keeps the connection counted as connected after the socket is gone, so
  // callers can drain what arrived.
  return (BindingAllocated() && TIdIOHandler::Connected()) || !InputBufferIsEmpty();
}

void TIdIOHandlerSocket::CheckForDisconnect(bool ARaiseExceptionIfDisconnected,
                                            bool AIgnoreBuffer) {
  bool LDisconnected;
  // The first check after the peer's orderly close closes the socket and reports hsDisconnected
  // once; later checks find no allocated binding and skip both.
  if (FClosedGracefully) {
    if (BindingAllocated()) {
      Close();
      ReportStatus(hsDisconnected);
    }
    LDisconnected = true;
  } else {
    LDisconnected = !BindingAllocated();
  }
  if (LDisconnected && ARaiseExceptionIfDisconnected && (AIgnoreBuffer || InputBufferIsEmpty())) {
    RaiseClosedGracefully();
  }
}

bool TIdIOHandlerSocket::Readable(int AMSec) {
  if (!FBinding) throw EIdConnClosedGracefully();
  return FBinding->Readable(AMSec);
}

std::int64_t TIdIOHandlerSocket::WriteFile(const String& AFile, bool AEnableTransferFile) {
  if (!FileExists(AFile)) return 0;
  const TIdFileTransmitHook LTransmit = FileTransmitHook();
  // The whole-file hook is used only when it exists, nothing is waiting in a write buffer that
  // must go first, the caller allows it and the socket is open. Otherwise the base class streams
  // the file.
  if (LTransmit != nullptr && !WriteBufferingActive() && AEnableTransferFile &&
      BindingAllocated()) {
    return LTransmit(FBinding->Handle(), AFile);
  }
  return TIdIOHandler::WriteFile(AFile, AEnableTransferFile);
}

bool TIdIOHandlerSocket::WaitToReceive(int ATimeout) {
  // Without a time limit the blocking receive is the wait: one system call per read instead
  // of two. A close from another thread shuts the socket down, which ends the receive with
  // nothing, as it would end the wait. The idle hook needs the sliced wait.
  if (ATimeout != Id_TimeoutInfinite || TIdAntiFreezeBase::ShouldUse()) return Readable(ATimeout);
  // With no limit and no idle hook, only the handle is checked; true sends the caller straight
  // into the blocking receive.
  if (!FBinding || !FBinding->HandleAllocated()) throw EIdConnClosedGracefully();
  return true;
}

std::int32_t TIdIOHandlerSocket::ReceiveChunk(TIdBytes& VBuffer) {
  return FBinding->Receive(VBuffer);
}

std::int32_t TIdIOHandlerSocket::SendChunk(const TIdBytes& ABuffer, std::int32_t AOffset,
                                           std::int32_t ALength) {
  return FBinding->Send(ABuffer, AOffset, ALength);
}

int TIdIOHandlerSocket::TriageError(std::int32_t AResult) {
  return Stack().CheckForSocketError(
      AResult, {Id_WSAESHUTDOWN, Id_WSAECONNABORTED, Id_WSAECONNRESET, Id_WSAETIMEDOUT});
}

void TIdIOHandlerSocket::RaiseTransferError(int AError) {
  Stack().RaiseSocketError(AError);
}

}  // namespace lanvex
