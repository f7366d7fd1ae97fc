#include "thread/IdScheduler.h"

#include "base/IdGlobal.h"

namespace lanvex {

TIdScheduler::~TIdScheduler() = default;

void TIdScheduler::InitializeDefaults() {
  TIdBaseComponent::InitializeDefaults();
  FActiveYarns = std::make_unique<TIdThreadSafeObjectList<TIdYarn>>();
}

void TIdScheduler::ReleaseYarn(TIdYarn* AYarn) {
  FActiveYarns->Remove(AYarn);
}

void TIdScheduler::TerminateAllYarns() {
  for (;;) {
    {
      TIdLockedList<TIdYarn> LLock(*FActiveYarns);
      auto& LList = LLock.Items();
      if (LList.empty() && !HasEndingWork()) return;
      // Terminating a yarn may take it (and only it) out of the list.
      for (std::size_t i = LList.size(); i-- > 0;) {
        if (i < LList.size()) TerminateYarn(LList[i]);
      }
    }
    SleepMs(Id_TerminatePollMs);
  }
}

}  // namespace lanvex
