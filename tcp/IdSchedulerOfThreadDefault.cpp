#include "tcp/IdSchedulerOfThreadDefault.h"

#include "thread/IdThread.h"

namespace lanvex {

TIdYarn* TIdSchedulerOfThreadDefault::AcquireYarn() {
  std::unique_ptr<TIdThreadWithTask> LThread(NewThread());
  TIdYarnOfThread* LYarn = NewYarn(LThread.get());
  static_cast<void>(LThread.release());  // the yarn owns the thread now
  ActiveYarns().Add(LYarn);
  return LYarn;
}

void TIdSchedulerOfThreadDefault::ReleaseYarn(TIdYarn* AYarn) {
  auto* LYarn = static_cast<TIdYarnOfThread*>(AYarn);
  TIdThreadWithTask* LThread;
  {
    TIdLockedList<TIdYarn> LLock(ActiveYarns());
    LThread = LYarn->FThread;
    LYarn->FThread = nullptr;
    TIdSchedulerOfThread::ReleaseYarn(AYarn);
    // The yarn is on its way out (this runs from its destructor): forget it, do not free it.
    if (LThread != nullptr) static_cast<void>(LThread->TakeYarn().release());
  }
  if (LThread == nullptr) return;
  if (pthread_equal(LThread->ThreadID(), pthread_self()) != 0) {
    LThread->Terminate();
    LThread->SetFreeOnTerminate(true);
  } else {
    FreeStoppedThread(LThread);
  }
}

}  // namespace lanvex
