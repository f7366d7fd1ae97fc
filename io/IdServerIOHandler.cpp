/*
 * Base behaviours: both factory methods create nothing and return nullptr, the scheduler reference
 * is set and dropped through FScheduler, and the intercept methods raise EAbstractError until a
 * descendant supplies them.
 */
#include "io/IdServerIOHandler.h"

#include "thread/IdScheduler.h"

namespace lanvex {

TIdServerIOHandler::~TIdServerIOHandler() = default;

TIdIOHandler* TIdServerIOHandler::Accept(TIdSocketHandle*, TIdThread*, TIdYarn*) {
  return nullptr;
}

TIdIOHandler* TIdServerIOHandler::MakeClientIOHandler(TIdYarn*) {
  return nullptr;
}

void TIdServerIOHandler::SetScheduler(TIdScheduler* AValue) {
  FScheduler.Set(this, AValue);
}

void TIdServerIOHandler::Notification(TComponent* AComponent, TOperation AOperation) {
  // Drops FScheduler when AComponent is that scheduler being removed, so Scheduler() never returns
  // a destroyed object.
  FScheduler.Removed(AComponent, AOperation);
  TIdComponent::Notification(AComponent, AOperation);
}

void TIdServerIntercept::Init() {
  throw EAbstractError();
}

TIdConnectionIntercept* TIdServerIntercept::Accept(TComponent*) {
  throw EAbstractError();
}

}  // namespace lanvex
