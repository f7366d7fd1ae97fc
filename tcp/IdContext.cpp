/*
 * Drives one connection's task through the server's hooks: PrepareRun joins the context list and
 * then calls the before-run hook, RunStep asks the run hook whether to go on, and FinishRun calls
 * the after-run hook before leaving the list.
 */
#include "tcp/IdContext.h"

#include "platform/ScopeGuard.h"
#include "stack/IdSocketHandle.h"
#include "tcp/IdTCPConnection.h"

namespace lanvex {

TIdContext::TIdContext(TIdTCPConnection* AConnection, TIdYarn* AYarn, TIdContextThreadList* AList)
    : TIdTask(AYarn), FContextList(AList), FConnection(true, AConnection) {}

TIdContext::~TIdContext() {
  if (FContextList != nullptr) FContextList->Remove(this);
}

TIdSocketHandle* TIdContext::Binding() const {
  if (FConnection.Get() == nullptr || FConnection->Socket() == nullptr) return nullptr;
  return FConnection->Socket()->Binding();
}

void TIdContext::CutConnection() {
  // Set first: the worker that the shutdown wakes must see it.
  FConnectionCut = true;
  if (TIdSocketHandle* LBinding = Binding()) LBinding->CloseSocket();
}

void TIdContext::PrepareRun() {
  if (FContextList != nullptr) FContextList->Add(this);
  if (FOnBeforeRun) FOnBeforeRun(this);
}

bool TIdContext::RunStep() {
  return FOnRun ? FOnRun(this) : true;
}

void TIdContext::FinishRun() {
  // The guard leaves the list even when the after-run hook throws, so a failed context is not left
  // listed.
  TScopeGuard LRemoved([this] {
    if (FContextList != nullptr) FContextList->Remove(this);
  });
  if (FOnAfterRun) FOnAfterRun(this);
}

void TIdContext::HandleTaskException(const Exception& AException) {
  if (FOnException) FOnException(this, AException);
}

}  // namespace lanvex
