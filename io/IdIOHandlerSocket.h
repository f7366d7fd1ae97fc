// TIdIOHandlerSocket: an I/O handler that owns one socket handle and moves its bytes through the
// shared socket stack. The handler is used by the one thread serving its connection; another
// thread may only shut the socket down (Binding()->CloseSocket()), which wakes that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "io/IdIOHandler.h"
#include "stack/IdSocketHandle.h"

namespace lanvex {

class TIdIOHandlerSocket : public TIdIOHandler {
 protected:
  friend class TComponentLifetime;
  explicit TIdIOHandlerSocket(TComponent* AOwner);
  ~TIdIOHandlerSocket() override;

 public:
  String ClassName() const override { return u"TIdIOHandlerSocket"; }

  // Owned; created by Open, freed with the handler.
  TIdSocketHandle* Binding() const { return FBinding.get(); }
  // A binding exists and its socket is allocated.
  bool BindingAllocated() const { return FBinding && FBinding->HandleAllocated(); }

  const String& BoundIP() const { return FBoundIP; }
  void SetBoundIP(const String& AValue) { FBoundIP = AValue; }
  std::uint16_t BoundPort() const { return FBoundPort; }
  void SetBoundPort(std::uint16_t AValue) { FBoundPort = AValue; }
  std::uint16_t BoundPortMax() const { return FBoundPortMax; }
  void SetBoundPortMax(std::uint16_t AValue) { FBoundPortMax = AValue; }
  std::uint16_t BoundPortMin() const { return FBoundPortMin; }
  void SetBoundPortMin(std::uint16_t AValue) { FBoundPortMin = AValue; }
  std::uint16_t DefaultPort() const { return FDefaultPort; }
  void SetDefaultPort(std::uint16_t AValue) { FDefaultPort = AValue; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }
  // Read from and written through to the binding when one exists.
  TIdReuseSocket ReuseSocket() const;
  void SetReuseSocket(TIdReuseSocket AValue);
  bool UseNagle() const;
  void SetUseNagle(bool AValue);
  virtual TComponent* TransparentProxy() const { return FTransparentProxy; }
  // A proxy the handler made itself is freed when another one is set.
  virtual void SetTransparentProxy(TComponent* AValue);

  const TNotifyEvent& OnBeforeBind() const { return FOnBeforeBind; }
  void SetOnBeforeBind(TNotifyEvent AValue) { FOnBeforeBind = std::move(AValue); }
  const TNotifyEvent& OnAfterBind() const { return FOnAfterBind; }
  void SetOnAfterBind(TNotifyEvent AValue) { FOnAfterBind = std::move(AValue); }
  const TNotifyEvent& OnSocketAllocated() const { return FOnSocketAllocated; }
  void SetOnSocketAllocated(TNotifyEvent AValue) { FOnSocketAllocated = std::move(AValue); }

  String Destination() const override;
  void SetDestination(const String& AValue) override;

  void Open() override;
  void Close() override;
  void AfterAccept() override;
  bool Connected() override;
  // The first check after the peer's orderly close closes the local socket; the failure is
  // held back while unread bytes remain unless AIgnoreBuffer.
  void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true,
                          bool AIgnoreBuffer = false) override;
  // -1 and -2 wait without limit; a socket closed meanwhile raises EIdConnClosedGracefully.
  bool Readable(int AMSec = Id_TimeoutDefault) override;
  // A missing file gives 0, not a failure. With AEnableTransferFile and no write buffering the
  // stack's whole-file routine sends it (its result: the size, or 0 on failure).
  std::int64_t WriteFile(const String& AFile, bool AEnableTransferFile = false) override;

 protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override;
  // Client side: connects Binding to Host:Port, within ConnectTimeout ms when it is above 0.
  virtual void ConnectClient();
  virtual void DoBeforeBind();
  virtual void DoAfterBind();
  virtual void DoSocketAllocated();

  std::int32_t ReceiveChunk(TIdBytes& VBuffer) override;
  bool WaitToReceive(int ATimeout) override;
  std::int32_t SendChunk(const TIdBytes& ABuffer, std::int32_t AOffset,
                         std::int32_t ALength) override;
  bool HasSource() override { return BindingAllocated(); }
  int TriageError(std::int32_t AResult) override;
  [[noreturn]] void RaiseTransferError(int AError) override;

  std::unique_ptr<TIdSocketHandle> FBinding;
  String FBoundIP;
  std::uint16_t FBoundPort = 0;
  std::uint16_t FBoundPortMax = 0;
  std::uint16_t FBoundPortMin = 0;
  std::uint16_t FDefaultPort = 0;
  TNotifyEvent FOnBeforeBind;
  TNotifyEvent FOnAfterBind;
  TNotifyEvent FOnSocketAllocated;
  TImplicitComponentRef<TComponent> FTransparentProxy;
  bool FUseNagle = true;
  TIdReuseSocket FReuseSocket = rsOSDependent;
  TIdIPVersion FIPVersion = Id_IPv4;
};

}  // namespace lanvex
