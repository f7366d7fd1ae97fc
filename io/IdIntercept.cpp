/*
 * Chains intercepts into a singly linked list through FIntercept; each call runs this intercept's
 * event and forwards to the next one. Send fires locally before forwarding, and Receive forwards
 * first. Connect records the connection before either step, and Disconnect clears it after both.
 * Notification drops the link when the next intercept is destroyed.
 */
#include "io/IdIntercept.h"

namespace lanvex {

TIdConnectionIntercept::~TIdConnectionIntercept() = default;

void TIdConnectionIntercept::Connect(TComponent* AConnection) {
  FConnection = AConnection;
  if (FOnConnect) FOnConnect(this);
  if (FIntercept != nullptr) FIntercept->Connect(AConnection);
}

void TIdConnectionIntercept::Disconnect() {
  if (FIntercept != nullptr) FIntercept->Disconnect();
  if (FOnDisconnect) FOnDisconnect(this);
  FConnection = nullptr;
}

void TIdConnectionIntercept::Receive(TIdBytes& VBuffer) {
  if (FIntercept != nullptr) FIntercept->Receive(VBuffer);
  if (FOnReceive) FOnReceive(this, VBuffer);
}

void TIdConnectionIntercept::Send(TIdBytes& VBuffer) {
  if (FOnSend) FOnSend(this, VBuffer);
  if (FIntercept != nullptr) FIntercept->Send(VBuffer);
}

void TIdConnectionIntercept::SetIntercept(TIdConnectionIntercept* AValue) {
  // Walks forward from the new link; reaching this intercept means a loop such as A to B to A,
  // which would make every Send recurse without end.
  for (TIdConnectionIntercept* LNext = AValue; LNext != nullptr; LNext = LNext->FIntercept) {
    if (LNext == this) {
      throw EIdInterceptCircularLink(Format(RSInterceptCircularLink, {ClassName()}));
    }
  }
  FIntercept.Set(this, AValue);
}

void TIdConnectionIntercept::Notification(TComponent* AComponent, TOperation AOperation) {
  TIdBaseComponent::Notification(AComponent, AOperation);
  FIntercept.Removed(AComponent, AOperation);
}

}  // namespace lanvex
