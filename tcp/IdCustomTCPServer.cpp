#include "tcp/IdCustomTCPServer.h"

#include <condition_variable>
#include <exception>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include "base/IdExceptionCore.h"
#include "io/IdServerIOHandlerStack.h"
#include "platform/DateTime.h"
#include "platform/Thread.h"
#include "platform/ThreadStacks.h"
#include "stack/IdStack.h"
#include "tcp/IdSchedulerOfThreadDefault.h"

namespace lanvex {

namespace {

// The failure in flight as one of ours; anything else (std::bad_alloc included) becomes an
// ordinary failure with its text.
Exception CurrentFailure() {
  try {
    throw;
  } catch (const Exception& E) {
    return E;
  } catch (const std::exception& E) {
    return Exception(Utf8ToString(E.what()));
  } catch (...) {
    return Exception(u"Unknown failure");
  }
}

// Failures that last until descriptors, memory or threads come back, unlike a peer that failed
// on its own (reset before it was set up): retrying those at once would only fail again.
bool IsResourceShortage(const Exception& AFailure) {
  if (const auto* LSocketError = dynamic_cast<const EIdSocketError*>(&AFailure)) {
    return LSocketError->LastError() == Id_WSAEMFILE || LSocketError->LastError() == Id_WSAENOBUFS;
  }
  return dynamic_cast<const EThread*>(&AFailure) != nullptr ||
         dynamic_cast<const EIdSchedulerMaxThreadsExceeded*>(&AFailure) != nullptr;
}

}  // namespace

// --- TIdAcceptor -------------------------------------------------------------------------------

TIdAcceptor::TIdAcceptor(TIdCustomTCPServer* AServer, TIdSocketHandle* ABinding,
                         TIdListenerThread* AThread, const std::atomic<bool>* AStopping,
                         std::atomic<std::uint64_t>* AQuietUntil)
    : FServer(AServer),
      FBinding(ABinding),
      FThread(AThread),
      FStopping(AStopping),
      FQuietUntil(AQuietUntil) {}

TIdAcceptor::~TIdAcceptor() {
  ReleaseSpareYarn();
}

void TIdAcceptor::ReleaseSpareYarn() {
  if (TIdYarn* LSpare = std::exchange(FSpareYarn, nullptr)) {
    try {
      FServer->Scheduler()->TerminateYarn(LSpare);
    } catch (...) {
      // What follows (the listening socket's close) must still happen.
    }
  }
}

bool TIdAcceptor::Stopped() const {
  if (FThread != nullptr) return FThread->Stopped();
  return FStopping != nullptr && FStopping->load(std::memory_order_acquire);
}

bool TIdAcceptor::AcceptOne() {
  if (Stopped()) return false;
  TIdScheduler* LScheduler = FServer->Scheduler();
  TIdYarn* LYarn = nullptr;
  // What is built of the connection so far; a failure frees it (see ReleaseAccepted).
  TComponentPtr<TIdTCPConnection> LConnection;
  std::unique_ptr<TIdServerContext> LContext;
  try {
    LYarn = FSpareYarn != nullptr ? std::exchange(FSpareYarn, nullptr) : LScheduler->AcquireYarn();
    TComponentPtr<TIdIOHandler> LIOHandler(FServer->IOHandler()->Accept(FBinding, FThread, LYarn));
    if (!LIOHandler) {
      ReleaseAccepted(LYarn, nullptr, nullptr, nullptr);
      return false;
    }
    LConnection = CreateComponent<TIdTCPConnection>(nullptr);
    LConnection->SetIOHandler(LIOHandler.get());
    LConnection->SetManagedIOHandler(true);
    TIdIOHandler* LAccepted = LIOHandler.release();

    if (FServer->RefusesConnection(LConnection.get())) {
      FServer->HandleMaxConnectionsExceeded(LAccepted);
      LConnection->Disconnect();
      FSpareYarn = std::exchange(LYarn, nullptr);
      throw EAbort();
    }

    LContext.reset(FServer->ContextClass()(LConnection.get(), LYarn, FServer->Contexts()));
    static_cast<void>(LConnection.release());  // the context owns it now
    LContext->FServer = FServer;
    TIdCustomTCPServer* LServer = FServer;
    LContext->SetOnBeforeRun([LServer](TIdContext* A) { LServer->ContextStarting(A); });
    LContext->SetOnRun([LServer](TIdContext* A) { return LServer->HandleExecute(A); });
    LContext->SetOnAfterRun([LServer](TIdContext* A) { LServer->ContextEnding(A); });
    LContext->SetOnException(
        [LServer](TIdContext* A, const Exception& E) { LServer->HandleContextException(A, E); });
    FServer->NotifyContextCreated(LContext.get());
    LScheduler->StartYarn(LYarn, std::move(LContext));
  } catch (const EAbort&) {
    ReleaseAccepted(LYarn, std::move(LConnection), std::move(LContext), nullptr);
  } catch (const Exception& E) {
    ReleaseAccepted(LYarn, std::move(LConnection), std::move(LContext), &E);
  } catch (...) {
    const Exception LFailure = CurrentFailure();
    ReleaseAccepted(LYarn, std::move(LConnection), std::move(LContext), &LFailure);
  }
  return true;
}

void TIdAcceptor::ReleaseAccepted(TIdYarn* AYarn, TComponentPtr<TIdTCPConnection> AConnection,
                                  std::unique_ptr<TIdServerContext> AContext,
                                  const Exception* AFailure) {
  try {
    AContext.reset();     // with its connection
    AConnection.reset();  // one that has no context yet
    if (AYarn != nullptr) FServer->Scheduler()->TerminateYarn(AYarn);
    // A failure met while stopping (a worker's wait ended by the stop) is the stop itself.
    if (AFailure != nullptr && !Stopped() && ReportsShortage(*AFailure)) {
      FServer->HandleListenException(FThread, *AFailure);
    }
  } catch (...) {
    // A failing listen-exception handler has nobody to report to; keep accepting.
  }
  if (AFailure != nullptr && IsResourceShortage(*AFailure)) WaitBeforeRetry();
}

bool TIdAcceptor::ReportsShortage(const Exception& AFailure) {
  if (FQuietUntil == nullptr || !IsResourceShortage(AFailure)) return true;
  // Every worker's task meets the same shortage: one report per pause and binding, as from a
  // listener thread.
  const std::uint64_t LNow = TickCount64();
  std::uint64_t LQuietUntil = FQuietUntil->load();
  return LNow >= LQuietUntil &&
         FQuietUntil->compare_exchange_strong(LQuietUntil, LNow + Id_ListenRetryDelayMs);
}

void TIdAcceptor::WaitBeforeRetry() {
  // In short steps, so that a stop is still noticed quickly.
  for (int LWaited = 0; LWaited < Id_ListenRetryDelayMs && !Stopped();
       LWaited += Id_ListenRetryStepMs) {
    PlatformSleep(Id_ListenRetryStepMs);
  }
}

// --- TIdListenerThread -------------------------------------------------------------------------

TIdListenerThread::TIdListenerThread(TIdCustomTCPServer* AServer, TIdSocketHandle* ABinding)
    : TIdThread(true, true, String()),
      FBinding(ABinding),
      FServer(AServer),
      FAcceptor(AServer, ABinding, this) {}

void TIdListenerThread::RunStarting() {
  TIdThread::RunStarting();
  if (FOnBeforeRun) FOnBeforeRun(this);
}

void TIdListenerThread::AfterRun() {
  TIdThread::AfterRun();
  FAcceptor.ReleaseSpareYarn();
  FBinding->CloseSocket();
}

void TIdListenerThread::Run() {
  if (!FAcceptor.AcceptOne()) Stop();
}

// --- Listening on the scheduler's workers ------------------------------------------------------

struct TIdCustomTCPServer::TWorkerListening {
  // Set before the listening sockets are shut down; every listening task ends on seeing it.
  std::atomic<bool> Stopping{false};
  TMutex Lock;
  std::condition_variable Ended;
  int Running GUARDED_BY(Lock) = 0;
  // The bindings listened on (the activating thread's, under the listener list's lock), each
  // with the tick before which its tasks do not report a shortage again (see TIdAcceptor).
  struct TBinding {
    TIdSocketHandle* Handle = nullptr;
    std::atomic<std::uint64_t> QuietUntil{0};
  };
  std::vector<std::unique_ptr<TBinding>> Bindings;
};

// Accepts connections of one binding on one worker until the server stops listening.
class TIdListeningTask final : public TIdTask {
 public:
  TIdListeningTask(TIdYarn* AYarn, TIdCustomTCPServer* AServer,
                   TIdCustomTCPServer::TWorkerListening::TBinding* ABinding)
      : TIdTask(AYarn),
        FListening(AServer->FWorkerListening.get()),
        FAcceptor(AServer, ABinding->Handle, nullptr, &FListening->Stopping,
                  &ABinding->QuietUntil) {
    TMutexGuard LGuard(FListening->Lock);
    ++FListening->Running;
  }
  ~TIdListeningTask() override {
    FAcceptor.ReleaseSpareYarn();
    TMutexGuard LGuard(FListening->Lock);
    if (--FListening->Running == 0) FListening->Ended.notify_all();
  }

 protected:
  bool RunStep() override { return FAcceptor.AcceptOne(); }

 private:
  TIdCustomTCPServer::TWorkerListening* FListening;
  TIdAcceptor FAcceptor;
};

// --- TIdCustomTCPServer ------------------------------------------------------------------------

TIdCustomTCPServer::TIdCustomTCPServer(TComponent* AOwner) : TIdComponent(AOwner) {}

TIdCustomTCPServer::~TIdCustomTCPServer() = default;

void TIdCustomTCPServer::InitializeDefaults() {
  TIdComponent::InitializeDefaults();
  FBindings = std::make_unique<TIdSocketHandles>(this);
  FContexts = std::make_unique<TIdContextThreadList>();
  FListenerThreads = std::make_unique<TIdThreadSafeObjectList<TIdListenerThread>>();
  FListenerThreads->SetOwnsObjects(true);
  FContextClass = [](TIdTCPConnection* AConnection, TIdYarn* AYarn, TIdContextThreadList* AList) {
    return new TIdServerContext(AConnection, AYarn, AList);
  };
}

void TIdCustomTCPServer::BeforeDestruction() {
  try {
    SetActive(false);
  } catch (...) {
    // Destruction goes on; everything deactivation could stop has been stopped.
  }
  SetIOHandler(nullptr);
  TIdComponent::BeforeDestruction();
}

bool TIdCustomTCPServer::RefusesConnection(TIdTCPConnection* /*AConnection*/) {
  const int LMax = MaxConnections();
  return LMax > 0 && !Contexts()->IsCountLessThan(static_cast<std::uint32_t>(LMax));
}

void TIdCustomTCPServer::SetActive(bool AValue) {
  const TComponentState& LState = ComponentState();
  if (LState.Contains(csDesigning) || LState.Contains(csLoading)) {
    FActive = AValue;
    return;
  }
  if (AValue == FActive) return;
  if (!AValue) {
    FActive = false;
    StopServer();
    return;
  }
  ValidateActivation();
  try {
    StartServer();
  } catch (...) {
    FActive = true;
    try {
      SetActive(false);
    } catch (...) {
      // The activation failure is the one to report.
    }
    throw;
  }
  FActive = true;
}

void TIdCustomTCPServer::Loaded() {
  TIdComponent::Loaded();
  if (FActive) {
    FActive = false;
    SetActive(true);
  }
}

void TIdCustomTCPServer::SetBindings(const TIdSocketHandles* AValue) {
  FBindings->Assign(AValue);
}

void TIdCustomTCPServer::SetDefaultPort(std::uint16_t AValue) {
  FBindings->SetDefaultPort(AValue);
}

void TIdCustomTCPServer::SetIntercept(TIdServerIntercept* AValue) {
  FIntercept.Set(this, AValue);
}

void TIdCustomTCPServer::SetIOHandler(TIdServerIOHandler* AValue) {
  if (AValue == FIOHandler) return;
  FIOHandler.Set(this, AValue);
  if (FIOHandler != nullptr) FIOHandler->SetScheduler(FScheduler);
}

void TIdCustomTCPServer::SetScheduler(TIdScheduler* AValue) {
  if (AValue == FScheduler) return;
  if (FActive) EIdException::Toss(RSCannotChangeSchedulerWhileActive);
  FScheduler.Set(this, AValue);
  if (FIOHandler != nullptr) FIOHandler->SetScheduler(FScheduler);
}

void TIdCustomTCPServer::Notification(TComponent* AComponent, TOperation AOperation) {
  FScheduler.Removed(AComponent, AOperation);
  FIntercept.Removed(AComponent, AOperation);
  FIOHandler.Removed(AComponent, AOperation);
  TIdComponent::Notification(AComponent, AOperation);
}

void TIdCustomTCPServer::StartServer() {
  if (FBindings->Count() == 0) {
    FBindings->Add();
    if (GlobalSocketStack() != nullptr && GlobalSocketStack()->SupportsIPv6()) {
      FBindings->Add()->SetIPVersion(Id_IPv6);
    }
  }
  if (FIOHandler == nullptr) {
    SetIOHandler(CreateComponent<TIdServerIOHandlerStack>(this));
    FIOHandler.MarkImplicit();
  }
  FIOHandler->Init();
  if (FScheduler == nullptr) {
    SetScheduler(CreateComponent<TIdSchedulerOfThreadDefault>(this));
    FScheduler.MarkImplicit();
    FScheduler->SetName(Name() + u"Scheduler");
  }
  FScheduler->Init();
  StartListening();
}

void TIdCustomTCPServer::StartListening() {
  TIdLockedList<TIdListenerThread> LListeners(*FListenerThreads);
  const int LWorkers = FScheduler->ListeningWorkers();
  if (LWorkers > 0 && !FWorkerListening) FWorkerListening = std::make_unique<TWorkerListening>();
  const int LFirst = static_cast<int>(LListeners.Items().size()) +
                     (FWorkerListening ? static_cast<int>(FWorkerListening->Bindings.size()) : 0);
  const int LCount = FBindings->Count();
  for (int i = LFirst; i < LCount; ++i) {
    TIdSocketHandle* LBinding = FBindings->Items(i);
    try {
      LBinding->AllocateSocket();
      if (FReuseSocket != rsOSDependent) LBinding->SetReuseSocket(FReuseSocket);
      NotifyBeforeBind(LBinding);
      LBinding->Bind();
      LBinding->SetUseNagle(FUseNagle);
    } catch (...) {
      // Only what this call opened: the sockets of running listeners stay theirs.
      for (int j = i - 1; j >= LFirst; --j) FBindings->Items(j)->CloseSocket();
      throw;
    }
  }
  if (LCount > LFirst) NotifyAfterBind();
  for (int i = LFirst; i < LCount; ++i) {
    TIdSocketHandle* LBinding = FBindings->Items(i);
    LBinding->Listen(FListenQueue);
    if (LWorkers > 0) {
      ListenOnWorkers(LBinding, LWorkers);
      continue;
    }
    std::unique_ptr<TIdListenerThread> LListener(new TIdListenerThread(this, LBinding));
    try {
      LListener->SetName(Name() + u" Listener #" + IntToStr(i + 1));
      LListener->SetOnBeforeRun([this](TIdThread* AThread) { NotifyBeforeListenerRun(AThread); });
      LListener->SetPriority(tpHighest);
      FListenerThreads->Add(LListener.get());
    } catch (...) {
      LBinding->CloseSocket();
      throw;
    }
    LListener.release()->Start();  // the list owns it from here on
  }
}

void TIdCustomTCPServer::StopServer() {
  std::exception_ptr LFailure;
  try {
    StopListening();
  } catch (...) {
    LFailure = std::current_exception();
  }
  try {
    DisconnectAllContexts();
  } catch (...) {
    if (!LFailure) LFailure = std::current_exception();
  }
  try {
    // Freeing an implicit scheduler also waits for any worker still left.
    if (FScheduler.Implicit()) SetScheduler(nullptr);
    if (FIOHandler != nullptr) FIOHandler->Shutdown();
  } catch (...) {
    if (!LFailure) LFailure = std::current_exception();
  }
  // The server's threads have ended: the stacks they leave go back to the system.
  ReleaseFreeThreadStacks();
  if (LFailure) std::rethrow_exception(LFailure);
}

void TIdCustomTCPServer::ListenOnWorkers(TIdSocketHandle* ABinding, int AWorkers) {
  try {
    // Every worker waits on it: one that finds it emptied by another must not block.
    ABinding->SetBlocking(false);
  } catch (...) {
    ABinding->CloseSocket();
    throw;
  }
  // From here on StopListening shuts it down and closes it.
  auto LNew = std::make_unique<TWorkerListening::TBinding>();
  LNew->Handle = ABinding;
  TWorkerListening::TBinding* LListened = LNew.get();
  FWorkerListening->Bindings.push_back(std::move(LNew));
  for (int w = 0; w < AWorkers; ++w) {
    TIdYarn* LYarn = FScheduler->AcquireListeningYarn(w, static_cast<int>(ABinding->Handle()));
    std::unique_ptr<TIdTask> LTask;
    try {
      LTask = std::make_unique<TIdListeningTask>(LYarn, this, LListened);
    } catch (...) {
      FScheduler->TerminateYarn(LYarn);
      throw;
    }
    FScheduler->StartYarn(LYarn, std::move(LTask));
  }
}

void TIdCustomTCPServer::StopListeningOnWorkers() {
  TWorkerListening& LListening = *FWorkerListening;
  LListening.Stopping.store(true, std::memory_order_release);
  // Wakes every task waiting on it; their accepts then fail and they end.
  for (const auto& LBinding : LListening.Bindings) {
    if (LBinding->Handle->HandleAllocated()) GStack().ShutdownSocket(LBinding->Handle->Handle());
  }
  {
    TMutexLock LLock(LListening.Lock);
    while (LListening.Running > 0) LLock.Wait(LListening.Ended);
  }
  // Every user of the sockets has ended: they close here, at once.
  for (const auto& LBinding : LListening.Bindings) LBinding->Handle->CloseSocketOfEndedUsers();
  FWorkerListening.reset();
}

void TIdCustomTCPServer::StopListening() {
  TIdLockedList<TIdListenerThread> LListeners(*FListenerThreads);
  if (FWorkerListening) StopListeningOnWorkers();
  auto& LItems = LListeners.Items();
  while (!LItems.empty()) {
    // Out of the list first: it goes however its end goes.
    const std::unique_ptr<TIdListenerThread> LListener(LItems.front());
    LItems.erase(LItems.begin());
    LListener->Terminate();
    LListener->Binding()->CloseSocket();
    LListener->WaitFor();
  }
}

void TIdCustomTCPServer::DisconnectAllContexts() {
  if (FContexts && (FScheduler == nullptr || !FScheduler->CutsOnItsWorkers())) {
    TIdLockedList<TIdContext> LContexts(*FContexts);
    for (TIdContext* LContext : LContexts.Items()) HandleTerminateContext(LContext);
  }
  if (FScheduler != nullptr) FScheduler->TerminateAllYarns();
}

void TIdCustomTCPServer::HandleTerminateContext(TIdContext* AContext) {
  // Closing the descriptor here would not wake a worker blocked on it; its worker disconnects
  // the connection (ContextEnding).
  AContext->CutConnection();
}

void TIdCustomTCPServer::NotifyContextCreated(TIdContext* AContext) {
  if (FOnContextCreated) FOnContextCreated(AContext);
}

void TIdCustomTCPServer::ContextStarting(TIdContext* AContext) {
  if (FIntercept != nullptr) {
    TIdTCPConnection* LConnection = AContext->Connection();
    TIdConnectionIntercept* LIntercept = FIntercept->Accept(LConnection);
    LConnection->IOHandler()->SetIntercept(LIntercept);
    if (LIntercept != nullptr) LIntercept->Connect(LConnection);
  }
  HandleConnect(AContext);
}

void TIdCustomTCPServer::ContextEnding(TIdContext* AContext) {
  // Every step runs even when one before it failed (the intercept would leak otherwise); the
  // first failure is the one reported.
  std::exception_ptr LFailure;
  const auto LStep = [&LFailure](const std::function<void()>& AStep) {
    try {
      AStep();
    } catch (...) {
      if (!LFailure) LFailure = std::current_exception();
    }
  };
  TIdTCPConnection* LConnection = AContext->Connection();
  // A cut connection was only shut down; its status and disconnected events fire here, on its
  // own thread. A connection that was already closed fires nothing again.
  if (LConnection != nullptr && AContext->ConnectionCut()) {
    LStep([LConnection] { LConnection->Disconnect(false); });
  }
  LStep([this, AContext] { HandleDisconnect(AContext); });
  TIdIOHandler* LIOHandler = LConnection != nullptr ? LConnection->IOHandler() : nullptr;
  if (LIOHandler != nullptr && LIOHandler->Intercept() != nullptr) {
    TIdConnectionIntercept* LIntercept = LIOHandler->Intercept();
    // A handler closed earlier (the peer's end, a cut connection) has told it already.
    if (LIntercept->Connection() != nullptr) LStep([LIntercept] { LIntercept->Disconnect(); });
    LIOHandler->SetIntercept(nullptr);
    Free(LIntercept);
  }
  if (LFailure) std::rethrow_exception(LFailure);
}

void TIdCustomTCPServer::NotifyBeforeBind(TIdSocketHandle* AHandle) {
  if (FOnBeforeBind) FOnBeforeBind(AHandle);
}

void TIdCustomTCPServer::NotifyAfterBind() {
  if (FOnAfterBind) FOnAfterBind(this);
}

void TIdCustomTCPServer::NotifyBeforeListenerRun(TIdThread* AThread) {
  if (FOnBeforeListenerRun) FOnBeforeListenerRun(AThread);
}

void TIdCustomTCPServer::HandleConnect(TIdContext* AContext) {
  if (FOnConnect) FOnConnect(AContext);
}

void TIdCustomTCPServer::HandleDisconnect(TIdContext* AContext) {
  if (FOnDisconnect) FOnDisconnect(AContext);
}

void TIdCustomTCPServer::HandleContextException(TIdContext* AContext, const Exception& AException) {
  if (FOnException) FOnException(AContext, AException);
}

bool TIdCustomTCPServer::HandleExecute(TIdContext* AContext) {
  if (FOnExecute) FOnExecute(AContext);
  return AContext->Connection() != nullptr && AContext->Connection()->Connected();
}

void TIdCustomTCPServer::HandleListenException(TIdListenerThread* AThread,
                                               const Exception& AException) {
  if (FOnListenException) FOnListenException(AThread, AException);
}

}  // namespace lanvex
