// Connection intercepts: optional hooks that see every chunk an I/O handler receives and sends,
// chained so that sent data passes them first to last and received data last to first.
#pragma once

#include <functional>

#include "base/IdBaseComponent.h"
#include "base/IdExceptionCore.h"
#include "base/IdGlobal.h"

namespace lanvex {

LANVEX_EXCEPTION(EIdInterceptCircularLink, EIdException, u"");
inline constexpr char16_t RSInterceptCircularLink[] = u"%s: Circular links are not allowed";

class TIdConnectionIntercept;
using TIdInterceptNotifyEvent = std::function<void(TIdConnectionIntercept* ASender)>;
using TIdInterceptStreamEvent =
    std::function<void(TIdConnectionIntercept* ASender, TIdBytes& ABuffer)>;

class TIdConnectionIntercept : public TIdBaseComponent {
 protected:
  using TIdBaseComponent::TIdBaseComponent;
  ~TIdConnectionIntercept() override;

 public:
  String ClassName() const override { return u"TIdConnectionIntercept"; }

  virtual void Connect(TComponent* AConnection);
  virtual void Disconnect();
  // Next intercepts first, then OnReceive: received data is undone in reverse order.
  virtual void Receive(TIdBytes& VBuffer);
  // OnSend first, then the next intercepts.
  virtual void Send(TIdBytes& VBuffer);

  // The next intercept (not owned); raises EIdInterceptCircularLink for a loop.
  TIdConnectionIntercept* Intercept() const { return FIntercept; }
  void SetIntercept(TIdConnectionIntercept* AValue);
  TComponent* Connection() const { return FConnection; }
  bool IsClient() const { return FIsClient; }
  void* Data() const { return FData; }
  void SetData(void* AValue) { FData = AValue; }

  void SetOnConnect(TIdInterceptNotifyEvent AValue) { FOnConnect = std::move(AValue); }
  void SetOnDisconnect(TIdInterceptNotifyEvent AValue) { FOnDisconnect = std::move(AValue); }
  void SetOnReceive(TIdInterceptStreamEvent AValue) { FOnReceive = std::move(AValue); }
  void SetOnSend(TIdInterceptStreamEvent AValue) { FOnSend = std::move(AValue); }

 protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override;

  TComponent* FConnection = nullptr;                 // served, not owned
  TComponentRef<TIdConnectionIntercept> FIntercept;  // next in the chain
  bool FIsClient = true;
  void* FData = nullptr;  // the user's, not owned
  TIdInterceptNotifyEvent FOnConnect;
  TIdInterceptNotifyEvent FOnDisconnect;
  TIdInterceptStreamEvent FOnReceive;
  TIdInterceptStreamEvent FOnSend;
};

}  // namespace lanvex
