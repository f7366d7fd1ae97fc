#include "tcp/IdSchedulerOfThread.h"

#include "base/IdExceptionCore.h"
#include "tcp/IdContext.h"
#include "thread/IdThread.h"

namespace lanvex {

TIdYarnOfThread::TIdYarnOfThread(TIdScheduler* AScheduler, TIdThreadWithTask* AThread)
    : FScheduler(AScheduler), FThread(AThread) {}

TIdYarnOfThread::~TIdYarnOfThread() {
  if (FScheduler != nullptr) FScheduler->ReleaseYarn(this);
}

TIdSchedulerOfThread::~TIdSchedulerOfThread() = default;

void TIdSchedulerOfThread::InitializeDefaults() {
  TIdScheduler::InitializeDefaults();
  FThreadClass = [](std::unique_ptr<TIdTask> ATask, const String& AName) {
    return new TIdThreadWithTask(std::move(ATask), AName, Id_WorkerThreadStackSize);
  };
}

void TIdSchedulerOfThread::BeforeDestruction() {
  TerminateAllYarns();
  TIdScheduler::BeforeDestruction();
}

TIdThreadWithTask* TIdSchedulerOfThread::NewThread() {
  if (FMaxThreads != 0 &&
      !FActiveYarns->IsCountLessThan(static_cast<std::uint32_t>(FMaxThreads) + 1)) {
    throw EIdSchedulerMaxThreadsExceeded();
  }
  std::unique_ptr<TIdThreadWithTask> LThread(FThreadClass(nullptr, Format(u"%s User", {Name()})));
  if (FThreadPriority != tpNormal) LThread->SetPriority(FThreadPriority);
  LThread->SetOnTerminate([this](TThread* AThread) { WorkerEnded(AThread); });
  return LThread.release();
}

TIdYarnOfThread* TIdSchedulerOfThread::NewYarn(TIdThreadWithTask* AThread) {
  if (AThread == nullptr) EIdException::Toss(Id_RSThreadRequired);
  TIdLockedList<TIdYarn> LLock(*FActiveYarns);
  auto LYarn = std::make_unique<TIdYarnOfThread>(this, AThread);
  TIdYarnOfThread* LResult = LYarn.get();
  AThread->SetYarn(std::move(LYarn));
  ++FLiveThreads;
  return LResult;
}

void TIdSchedulerOfThread::StartYarn(TIdYarn* AYarn, std::unique_ptr<TIdTask> ATask) {
  TIdThreadWithTask* LThread = static_cast<TIdYarnOfThread*>(AYarn)->Thread();
  LThread->SetTask(std::move(ATask));
  LThread->Start();
}

void TIdSchedulerOfThread::TerminateYarn(TIdYarn* AYarn) {
  auto* LYarn = static_cast<TIdYarnOfThread*>(AYarn);
  TIdLockedList<TIdYarn> LLock(*FActiveYarns);
  TIdThreadWithTask* LThread = LYarn->FThread;
  if (LThread == nullptr) {
    delete LYarn;
    return;
  }
  if (LThread->Suspended()) {
    // Freeing the yarn releases it, and the scheduler frees the thread.
    LThread->TakeYarn().reset();
    return;
  }
  LThread->Stop();
  // A worker blocked in a read only wakes when its socket is shut down; this also reaches a
  // connection that has not joined the server's context list yet. The worker closes it.
  if (auto* LContext = dynamic_cast<TIdContext*>(LThread->Task())) LContext->CutConnection();
}

void TIdSchedulerOfThread::FreeStoppedThread(TIdThreadWithTask* AThread) {
  AThread->Terminate();
  AThread->Start();
  AThread->WaitFor();
  delete AThread;
  TIdLockedList<TIdYarn> LLock(*FActiveYarns);
  --FLiveThreads;
}

void TIdSchedulerOfThread::WorkerEnded(TThread* AThread) {
  auto* LThread = static_cast<TIdThreadWithTask*>(AThread);
  try {
    // Stopped before its first run cycle, so its clean-up step never released the yarn.
    LThread->TakeYarn().reset();
  } catch (...) {
  }
  // A thread released from another thread is waited for and freed there.
  if (!LThread->FreeOnTerminate()) return;
  try {
    LThread->SetTask(nullptr);
  } catch (...) {
  }
  TIdLockedList<TIdYarn> LLock(*FActiveYarns);
  --FLiveThreads;
}

}  // namespace lanvex
