#include "io/IdServerIOHandler.h"

#include "tcp/IdScheduler.h"

namespace lanvex {

TIdServerIOHandler::~TIdServerIOHandler() = default;

TIdIOHandler* TIdServerIOHandler::Accept(TIdSocketHandle*, TIdThread*, TIdYarn*) {
  return nullptr;
}

TIdIOHandler* TIdServerIOHandler::MakeClientIOHandler(TIdYarn*) {
  return nullptr;
}

void TIdServerIOHandler::SetScheduler(TIdScheduler* AValue) {
  if (AValue == FScheduler) return;
  if (FScheduler != nullptr) FScheduler->RemoveFreeNotification(this);
  FScheduler = AValue;
  if (FScheduler != nullptr) FScheduler->FreeNotification(this);
}

void TIdServerIOHandler::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == opRemove && AComponent == FScheduler) FScheduler = nullptr;
  TIdComponent::Notification(AComponent, AOperation);
}

void TIdServerIntercept::Init() {
  throw EAbstractError();
}

TIdConnectionIntercept* TIdServerIntercept::Accept(TComponent*) {
  throw EAbstractError();
}

}  // namespace lanvex
