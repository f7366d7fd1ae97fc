/*
 * Keeps at most one idle processor registered in an atomic slot and cuts main-thread sleeps into
 * slices that run it. Each wait asks ShouldUse again, so with no active instance, or off the main
 * thread, a wait is one plain sleep.
 */
#include "base/IdAntiFreezeBase.h"

#include <algorithm>

#include "base/IdException.h"
#include "base/IdGlobal.h"

namespace lanvex {

TIdAntiFreezeBase::~TIdAntiFreezeBase() {
  TIdAntiFreezeBase* LSelf = this;
  // Releases the slot only if it still names this object, so a rejected second instance cannot
  // unregister the first.
  GInstance.compare_exchange_strong(LSelf, nullptr);
}

void TIdAntiFreezeBase::InitializeDefaults() {
  TIdBaseComponent::InitializeDefaults();
  if (!ComponentState().Contains(csDesigning)) {
    TIdAntiFreezeBase* LNone = nullptr;
    if (!GInstance.compare_exchange_strong(LNone, this)) {
      EIdException::Toss(u"Only one TIdAntiFreeze can exist per application.");
    }
  }
  FActive = true;
  FApplicationHasPriority = true;
  FIdleTimeOut = Id_DefaultIdleTimeOut;
  FOnlyWhenIdle = true;
}

bool TIdAntiFreezeBase::ShouldUse() {
  const TIdAntiFreezeBase* LInstance = Instance();
  return LInstance != nullptr && IsMainThread() && LInstance->Active();
}

void TIdAntiFreezeBase::DoProcess(bool AIdle, bool AOverride) {
  if (!ShouldUse()) return;
  TIdAntiFreezeBase* LInstance = Instance();
  if (AIdle || !LInstance->OnlyWhenIdle() || AOverride) LInstance->Process();
}

void TIdAntiFreezeBase::Sleep(std::int32_t ATimeout) {
  if (!ShouldUse()) {
    SleepMs(static_cast<std::uint32_t>(std::max(0, ATimeout)));
    return;
  }
  // At least 1 ms per slice: 600 ms with 250 ms slices sleeps 250, 250, then 100, processing after
  // each.
  const std::int32_t LSlice = std::max(1, Instance()->IdleTimeOut());
  while (ATimeout > LSlice) {
    SleepMs(static_cast<std::uint32_t>(LSlice));
    ATimeout -= LSlice;
    DoProcess(true, false);
  }
  SleepMs(static_cast<std::uint32_t>(std::max(0, ATimeout)));
  DoProcess(true, false);
}

}  // namespace lanvex
