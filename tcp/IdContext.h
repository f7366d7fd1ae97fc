// TIdContext: the per-connection task. It owns the connection, joins the server's context list
// while its run cycle lasts, and links the worker's run steps to the server's hooks.
// Created on the listener thread; everything after the start of its worker runs there.
#pragma once

#include <atomic>
#include <functional>

#include "platform/Classes.h"
#include "platform/Owned.h"
#include "thread/IdTask.h"
#include "thread/IdThreadSafe.h"

namespace lanvex {

class TIdContext;
class TIdSocketHandle;
class TIdTCPConnection;

// The server's live contexts; the list refers to them, never owns them.
using TIdContextThreadList = TIdThreadSafeObjectList<TIdContext>;
using TIdContextRun = std::function<bool(TIdContext* AContext)>;
using TIdContextEvent = std::function<void(TIdContext* AContext)>;
using TIdContextExceptionEvent =
    std::function<void(TIdContext* AContext, const Exception& AException)>;

class TIdContext : public TIdTask {
 public:
  // Owns AConnection from here on (see OwnsConnection); AList may be none.
  TIdContext(TIdTCPConnection* AConnection, TIdYarn* AYarn, TIdContextThreadList* AList = nullptr);
  // Leaves the list if still in it and frees the connection when owned.
  ~TIdContext() override;

  TIdTCPConnection* Connection() const { return FConnection.Get(); }
  // The socket of the connection's socket I/O handler, or none.
  TIdSocketHandle* Binding() const;
  // Cleared by a creator that frees the connection itself after a failed start.
  bool OwnsConnection() const { return FConnection.Owned(); }
  void SetOwnsConnection(bool AValue) { FConnection.SetOwned(AValue); }
  // From now on the context does not touch the list.
  void RemoveFromList() { FContextList = nullptr; }
  // From a thread other than the worker (deactivation): only shuts the socket down, which wakes
  // a worker blocked on it; the connection's own disconnect is left to the worker.
  void CutConnection();
  bool ConnectionCut() const { return FConnectionCut; }

  const TIdContextRun& OnRun() const { return FOnRun; }
  void SetOnRun(TIdContextRun AValue) { FOnRun = std::move(AValue); }
  const TIdContextEvent& OnBeforeRun() const { return FOnBeforeRun; }
  void SetOnBeforeRun(TIdContextEvent AValue) { FOnBeforeRun = std::move(AValue); }
  const TIdContextEvent& OnAfterRun() const { return FOnAfterRun; }
  void SetOnAfterRun(TIdContextEvent AValue) { FOnAfterRun = std::move(AValue); }
  const TIdContextExceptionEvent& OnException() const { return FOnException; }
  void SetOnException(TIdContextExceptionEvent AValue) { FOnException = std::move(AValue); }

 protected:
  void PrepareRun() override;
  bool RunStep() override;
  void FinishRun() override;
  void HandleTaskException(const Exception& AException) override;

  TIdContextThreadList* FContextList;                            // not owned
  TMaybeOwned<TIdTCPConnection, TComponentDeleter> FConnection;  // owned while OwnsConnection
  std::atomic<bool> FConnectionCut{false};
  TIdContextRun FOnRun;
  TIdContextEvent FOnBeforeRun;
  TIdContextEvent FOnAfterRun;
  TIdContextExceptionEvent FOnException;
};

}  // namespace lanvex
