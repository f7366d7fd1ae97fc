// The server side of connection I/O: TIdServerIOHandler, the factory the TCP server asks for
// each accepted connection's I/O handler, and TIdServerIntercept, which hands every accepted
// connection an intercept of its own. The bases create nothing.
#pragma once

#include "io/IdIOHandler.h"
#include "io/IdIntercept.h"

namespace lanvex {

class TIdSocketHandle;
class TIdThread;
class TIdYarn;
class TIdScheduler;

class TIdServerIOHandler : public TIdComponent {
 protected:
  using TIdComponent::TIdComponent;
  ~TIdServerIOHandler() override;

 public:
  String ClassName() const override { return u"TIdServerIOHandler"; }

  // A new I/O handler for the next connection on the listening socket ASocket, owned by the
  // caller; nullptr once AListenerThread is stopped or ASocket shut down. Runs on the listener
  // thread, or on a worker of a scheduler that accepts in its workers (AListenerThread nullptr
  // then).
  virtual TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread,
                               TIdYarn* AYarn);
  // A new unopened handler owned by the caller, or nullptr.
  virtual TIdIOHandler* MakeClientIOHandler(TIdYarn* AYarn);
  // Called by the server at every activation and deactivation.
  virtual void Init() {}
  virtual void Shutdown() {}

  // Not owned; cleared when the scheduler is destroyed.
  TIdScheduler* Scheduler() const { return FScheduler; }
  virtual void SetScheduler(TIdScheduler* AValue);

 protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override;

  TComponentRef<TIdScheduler> FScheduler;
};

class TIdServerIntercept : public TIdBaseComponent {
 protected:
  using TIdBaseComponent::TIdBaseComponent;
  ~TIdServerIntercept() override = default;

 public:
  String ClassName() const override { return u"TIdServerIntercept"; }

  // Descendants supply both; the base raises EAbstractError.
  virtual void Init();
  // An intercept for AConnection, owned by the connection's I/O handler once set; may be none.
  virtual TIdConnectionIntercept* Accept(TComponent* AConnection);
};

}  // namespace lanvex
