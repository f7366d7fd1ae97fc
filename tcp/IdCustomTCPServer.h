// TIdCustomTCPServer: the multi-threaded TCP server. One listening socket and one listener thread
// per binding (or, when the scheduler's workers accept, a listening task per binding on each of
// them); every accepted connection runs as a context on a yarn from the scheduler. A derived
// server supplies the protocol through the virtual steps.
//
// Threads: the activating thread runs activation and deactivation (and OnBeforeBind,
// OnAfterBind); listener threads run OnBeforeListenerRun, OnContextCreated and
// OnListenException (with workers that accept, the workers run the last two); workers run
// OnConnect, OnExecute, OnDisconnect and OnException.
// Deactivation takes the listener-list lock, then the context-list lock, then (on each poll)
// the scheduler's active-yarn lock, never two at once. It shuts down the sockets of live
// connections (the workers close them) and returns only when every listener and worker has
// ended and freed its context, connection and I/O handler. Handlers must never wait for the
// activating thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "io/IdComponent.h"
#include "io/IdServerIOHandler.h"
#include "stack/IdSocketHandle.h"
#include "tcp/IdContext.h"
#include "tcp/IdTCPConnection.h"
#include "thread/IdScheduler.h"
#include "thread/IdThread.h"
#include "thread/IdThreadSafe.h"

namespace lanvex {

class TIdCustomTCPServer;
class TIdListenerThread;
class TIdServerContext;

inline constexpr char16_t RSCannotChangeSchedulerWhileActive[] =
    u"Cannot change the scheduler while the server is Active.";

// Makes the context of an accepted connection (owning AConnection).
using TIdServerContextClass = std::function<TIdServerContext*(
    TIdTCPConnection* AConnection, TIdYarn* AYarn, TIdContextThreadList* AList)>;
using TIdServerThreadEvent = std::function<void(TIdContext* AContext)>;
using TIdServerThreadExceptionEvent =
    std::function<void(TIdContext* AContext, const Exception& AException)>;
using TIdListenExceptionEvent =
    std::function<void(TIdListenerThread* AThread, const Exception& AException)>;

class TIdServerContext : public TIdContext {
 public:
  using TIdContext::TIdContext;

  // The server that accepted the connection.
  TIdCustomTCPServer* Server() const { return FServer; }

 private:
  friend class TIdAcceptor;
  TIdCustomTCPServer* FServer = nullptr;  // not owned
};

// The listener's steps for one binding: accept a connection, turn it away beyond the limits,
// make its context and start it on a yarn, and on a failure free what was built and report it.
// A listener thread runs them, or a listening task on each worker of a scheduler that accepts
// in its workers (see TIdScheduler::ListeningWorkers).
class TIdAcceptor {
 public:
  // Pause after a shortage of descriptors, memory or threads before the next accept, and the
  // step a stop is checked in.
  static constexpr int Id_ListenRetryDelayMs = 100;
  static constexpr int Id_ListenRetryStepMs = 10;

  // AThread: the listener thread running the steps (its Stopped ends them), or nullptr on a
  // worker, where AStopping ends them; AQuietUntil, shared by the tasks of one binding on the
  // workers, keeps them to one report of a shortage per pause. None is owned.
  TIdAcceptor(TIdCustomTCPServer* AServer, TIdSocketHandle* ABinding, TIdListenerThread* AThread,
              const std::atomic<bool>* AStopping = nullptr,
              std::atomic<std::uint64_t>* AQuietUntil = nullptr);
  TIdAcceptor(const TIdAcceptor&) = delete;
  TIdAcceptor& operator=(const TIdAcceptor&) = delete;
  ~TIdAcceptor();

  // One connection accepted and started, turned away, or its failure reported; false once no
  // connection will come any more (stopped, or the listening socket shut down).
  bool AcceptOne();
  // Gives back the idle yarn kept from a refused connection.
  void ReleaseSpareYarn();

 private:
  bool Stopped() const;
  // Frees what was built of a connection, gives the yarn back and reports AFailure (none for a
  // silent abort).
  void ReleaseAccepted(TIdYarn* AYarn, TComponentPtr<TIdTCPConnection> AConnection,
                       std::unique_ptr<TIdServerContext> AContext, const Exception* AFailure);
  // Whether AFailure is reported (a shortage another task of the binding reported during this
  // pause is not).
  bool ReportsShortage(const Exception& AFailure);
  void WaitBeforeRetry();

  TIdCustomTCPServer* FServer;
  TIdSocketHandle* FBinding;
  TIdListenerThread* FThread;
  const std::atomic<bool>* FStopping;
  std::atomic<std::uint64_t>* FQuietUntil;
  // The idle yarn of a refused connection, kept for the next accept: a refusal for
  // MaxConnections then costs no thread.
  TIdYarn* FSpareYarn = nullptr;
};

// Accepts connections on one binding, one per run step, until it is stopped.
class TIdListenerThread : public TIdThread {
 public:
  static constexpr int Id_ListenRetryDelayMs = TIdAcceptor::Id_ListenRetryDelayMs;
  static constexpr int Id_ListenRetryStepMs = TIdAcceptor::Id_ListenRetryStepMs;

  // Suspended, looping, unnamed. ABinding is not owned.
  TIdListenerThread(TIdCustomTCPServer* AServer, TIdSocketHandle* ABinding);

  TIdSocketHandle* Binding() const { return FBinding; }
  TIdCustomTCPServer* Server() const { return FServer; }
  const TIdNotifyThreadEvent& OnBeforeRun() const { return FOnBeforeRun; }
  void SetOnBeforeRun(TIdNotifyThreadEvent AValue) { FOnBeforeRun = std::move(AValue); }

 protected:
  void AfterRun() override;
  void RunStarting() override;
  void Run() override;

  TIdSocketHandle* FBinding;  // not owned
  TIdCustomTCPServer* FServer;
  TIdNotifyThreadEvent FOnBeforeRun;

 private:
  TIdAcceptor FAcceptor;
};

class TIdCustomTCPServer : public TIdComponent {
 protected:
  friend class TComponentLifetime;
  explicit TIdCustomTCPServer(TComponent* AOwner);
  ~TIdCustomTCPServer() override;

 public:
  static constexpr int Id_DefaultListenQueue = 15;
  static constexpr int Id_DefaultTerminateWaitTime = 5000;

  String ClassName() const override { return u"TIdCustomTCPServer"; }
  // Full deactivation, then the implicit I/O handler goes.
  void BeforeDestruction() override;

  bool Active() const { return FActive; }
  // Activation or deactivation; only recorded while loading or in design mode. A failed
  // activation is undone completely and its failure passes on; Active is then false.
  virtual void SetActive(bool AValue);
  TIdSocketHandles* Bindings() const { return FBindings.get(); }
  virtual void SetBindings(const TIdSocketHandles* AValue);
  std::uint16_t DefaultPort() const { return FBindings->DefaultPort(); }
  virtual void SetDefaultPort(std::uint16_t AValue);
  TIdServerIntercept* Intercept() const { return FIntercept; }
  virtual void SetIntercept(TIdServerIntercept* AValue);
  TIdServerIOHandler* IOHandler() const { return FIOHandler; }
  virtual void SetIOHandler(TIdServerIOHandler* AValue);
  TIdScheduler* Scheduler() const { return FScheduler; }
  // Raises "Cannot change the scheduler while the server is Active." while active.
  virtual void SetScheduler(TIdScheduler* AValue);
  int ListenQueue() const { return FListenQueue; }
  void SetListenQueue(int AValue) { FListenQueue = AValue; }
  // 0: no limit.
  int MaxConnections() const { return FMaxConnections; }
  void SetMaxConnections(int AValue) { FMaxConnections = AValue; }
  TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
  void SetReuseSocket(TIdReuseSocket AValue) { FReuseSocket = AValue; }
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool AValue) { FUseNagle = AValue; }
  // Stored only; deactivation does not read it.
  int TerminateWaitTime() const { return FTerminateWaitTime; }
  void SetTerminateWaitTime(int AValue) { FTerminateWaitTime = AValue; }

  // The live contexts. Walk it only between LockList and UnlockList.
  TIdContextThreadList* Contexts() const { return FContexts.get(); }
  const TIdServerContextClass& ContextClass() const { return FContextClass; }
  void SetContextClass(TIdServerContextClass AValue) { FContextClass = std::move(AValue); }
  bool ImplicitIOHandler() const { return FIOHandler.Implicit(); }
  bool ImplicitScheduler() const { return FScheduler.Implicit(); }

  // Opens listeners for the bindings that have none (listener threads, or listening tasks on
  // the scheduler's workers when it accepts in them); stops every listener. Both hold the
  // listener-list lock throughout.
  void StartListening();
  void StopListening();

  void SetOnBeforeBind(TIdSocketHandleEvent AValue) { FOnBeforeBind = std::move(AValue); }
  void SetOnAfterBind(TNotifyEvent AValue) { FOnAfterBind = std::move(AValue); }
  void SetOnBeforeListenerRun(TIdNotifyThreadEvent AValue) {
    FOnBeforeListenerRun = std::move(AValue);
  }
  void SetOnContextCreated(TIdServerThreadEvent AValue) { FOnContextCreated = std::move(AValue); }
  void SetOnConnect(TIdServerThreadEvent AValue) { FOnConnect = std::move(AValue); }
  void SetOnDisconnect(TIdServerThreadEvent AValue) { FOnDisconnect = std::move(AValue); }
  void SetOnException(TIdServerThreadExceptionEvent AValue) { FOnException = std::move(AValue); }
  void SetOnExecute(TIdServerThreadEvent AValue) { FOnExecute = std::move(AValue); }
  void SetOnListenException(TIdListenExceptionEvent AValue) {
    FOnListenException = std::move(AValue);
  }

 protected:
  friend class TIdAcceptor;
  friend class TIdListeningTask;

  // The listening tasks on the scheduler's workers, when it accepts in them.
  struct TWorkerListening;

  void InitializeDefaults() override;
  void Notification(TComponent* AComponent, TOperation AOperation) override;
  void Loaded() override;

  virtual void ValidateActivation() {}
  virtual void NotifyContextCreated(TIdContext* AContext);
  virtual void ContextStarting(TIdContext* AContext);
  virtual void ContextEnding(TIdContext* AContext);
  virtual void NotifyBeforeBind(TIdSocketHandle* AHandle);
  virtual void NotifyAfterBind();
  virtual void NotifyBeforeListenerRun(TIdThread* AThread);
  virtual void HandleConnect(TIdContext* AContext);
  virtual void HandleDisconnect(TIdContext* AContext);
  virtual void HandleContextException(TIdContext* AContext, const Exception& AException);
  // Fires OnExecute, then answers whether the connection is still connected.
  virtual bool HandleExecute(TIdContext* AContext);
  virtual void HandleListenException(TIdListenerThread* AThread, const Exception& AException);
  virtual void HandleMaxConnectionsExceeded(TIdIOHandler* /*AIOHandler*/) {}
  // Listener thread, right after an accept: true turns the connection away (then
  // HandleMaxConnectionsExceeded and a close; no context, no thread spent). The base refuses
  // one beyond MaxConnections; a derived server may refuse for its own limits after it.
  virtual bool RefusesConnection(TIdTCPConnection* AConnection);
  // Runs on the deactivating thread while the worker may be inside a read or a handler: only
  // the socket is shut down here (the peer is not told anything); the worker's read fails
  // and the worker closes and frees the rest itself.
  virtual void HandleTerminateContext(TIdContext* AContext);
  virtual void StartServer();
  virtual void StopServer();

  // Shuts every live connection down, then waits for every worker to end.
  void DisconnectAllContexts();
  // With the listener list locked: a listening task for ABinding on each of AWorkers workers;
  // all of them stopped, and the sockets closed.
  void ListenOnWorkers(TIdSocketHandle* ABinding, int AWorkers);
  void StopListeningOnWorkers();

  bool FActive = false;
  TImplicitComponentRef<TIdScheduler> FScheduler;
  std::unique_ptr<TIdSocketHandles> FBindings;
  TIdServerContextClass FContextClass;
  TComponentRef<TIdServerIntercept> FIntercept;
  TImplicitComponentRef<TIdServerIOHandler> FIOHandler;
  // Owns its listeners (OwnsObjects); deactivation takes each out and frees it.
  std::unique_ptr<TIdThreadSafeObjectList<TIdListenerThread>> FListenerThreads;
  // Taken with the listener list's lock held.
  std::unique_ptr<TWorkerListening> FWorkerListening;
  int FListenQueue = Id_DefaultListenQueue;
  int FMaxConnections = 0;
  TIdReuseSocket FReuseSocket = rsOSDependent;
  int FTerminateWaitTime = Id_DefaultTerminateWaitTime;
  std::unique_ptr<TIdContextThreadList> FContexts;
  TIdServerThreadEvent FOnContextCreated;
  TIdServerThreadEvent FOnConnect;
  TIdServerThreadEvent FOnDisconnect;
  TIdServerThreadExceptionEvent FOnException;
  TIdServerThreadEvent FOnExecute;
  TIdListenExceptionEvent FOnListenException;
  TIdSocketHandleEvent FOnBeforeBind;
  TNotifyEvent FOnAfterBind;
  TIdNotifyThreadEvent FOnBeforeListenerRun;
  bool FUseNagle = true;
};

}  // namespace lanvex
