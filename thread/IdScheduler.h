// TIdScheduler: hands out yarns (slots of execution) and runs tasks on them. The TCP server asks
// it for a yarn before each accept and for the end of every yarn at deactivation.
#pragma once

#include <memory>

#include "base/IdBaseComponent.h"
#include "thread/IdTask.h"
#include "thread/IdThreadSafe.h"
#include "thread/IdYarn.h"

namespace lanvex {

// Holds a thread-safe list locked for one scope.
template <class T>
class SCOPED_CAPABILITY TIdLockedList {
 public:
  explicit TIdLockedList(TIdThreadSafeList<T>& AList) ACQUIRE(AList.CriticalSection())
      : FList(AList), FItems(AList.LockList()) {}
  ~TIdLockedList() RELEASE() { FList.UnlockList(); }
  TIdLockedList(const TIdLockedList&) = delete;
  TIdLockedList& operator=(const TIdLockedList&) = delete;
  typename TIdThreadSafeList<T>::TList& Items() { return FItems; }

 private:
  TIdThreadSafeList<T>& FList;
  typename TIdThreadSafeList<T>::TList& FItems;
};

class TIdScheduler : public TIdBaseComponent {
 protected:
  using TIdBaseComponent::TIdBaseComponent;
  ~TIdScheduler() override;

 public:
  // How often TerminateAllYarns looks again while work is still live.
  static constexpr std::uint32_t Id_TerminatePollMs = 500;

  String ClassName() const override { return u"TIdScheduler"; }

  // A new yarn, listed in ActiveYarns until it is released.
  virtual TIdYarn* AcquireYarn() = 0;
  // Called by the server at every activation.
  virtual void Init() {}
  // Takes AYarn out of ActiveYarns.
  virtual void ReleaseYarn(TIdYarn* AYarn);
  // Runs ATask on AYarn; the yarn's runner owns the task from here on.
  virtual void StartYarn(TIdYarn* AYarn, std::unique_ptr<TIdTask> ATask) = 0;
  virtual void TerminateYarn(TIdYarn* AYarn) = 0;
  // Whether TerminateYarn has the connection cut on the yarn's own worker: deactivation then
  // leaves the cut to it instead of cutting every listed connection itself.
  virtual bool CutsOnItsWorkers() const { return false; }
  // How many workers accept connections themselves: the server then runs a listening task per
  // binding on each (AcquireListeningYarn) instead of a listener thread per binding. 0 (the
  // default): listener threads.
  virtual int ListeningWorkers() { return 0; }
  // A yarn on worker AWorker (0 <= AWorker < ListeningWorkers()) for a listening task on the
  // listening socket whose descriptor is AListening, counted as live work but not listed in
  // ActiveYarns: the server stops it by shutting its listening socket down, never through
  // TerminateYarn. Connections accepted on it stay on its worker. The socket stays open until
  // the yarn has ended, so the worker may follow it for the yarn's whole life.
  virtual TIdYarn* AcquireListeningYarn(int /*AWorker*/, int /*AListening*/) { return nullptr; }
  // Terminates every yarn and returns only when no yarn and no work of this scheduler is left,
  // looking again every Id_TerminatePollMs without a time limit.
  virtual void TerminateAllYarns();

  // Refers to the yarns, never owns them.
  TIdThreadSafeObjectList<TIdYarn>& ActiveYarns() { return *FActiveYarns; }

 protected:
  void InitializeDefaults() override;
  // Work that has left ActiveYarns but has not ended yet; asked with ActiveYarns locked.
  virtual bool HasEndingWork() REQUIRES(FActiveYarns->CriticalSection()) { return false; }

  std::unique_ptr<TIdThreadSafeObjectList<TIdYarn>> FActiveYarns;
};

}  // namespace lanvex
